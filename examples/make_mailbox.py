#!/usr/bin/env python
"""Write a deterministic mbox of realistic mail, for the indexer to chew on.

    make_mailbox.py [--messages N] [--seed S] [OUTPUT]

The headers are the awkward kind real mailboxes hold: folded Received
chains, quoted display names with commas and escaped quotes, comments,
several recipients, Message-ID and References, Subjects plain, as RFC 2047
words (UTF-8 and ISO-8859-1, Q and B) or as raw UTF-8, long folded
signature headers, and both CRLF and LF line ends.  Body lines that begin
with "From " are quoted as ">From " (mboxrd), so only separators begin so.

The same seed gives the same bytes under Python 2.7 and Python 3: every
choice is drawn from Random.random() alone, whose sequence the two share
(their choice() and randint() differ).
"""
from __future__ import print_function, unicode_literals

import argparse
import base64
import errno
import os
import random
import sys
import time
import unicodedata

DEFAULT_MESSAGES = 250
DEFAULT_SEED = 822

FIRST_NAMES = [
    "Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan",
    "Judy", "Mallory", "Oscar", "Peggy", "Trent", "Walter", "Priya", "Ngozi",
    "Hiroshi", "Mei", "Omar", "Fatima", "Lars", "Ana Mar\u00eda", "J\u00f6rg",
    "\u00c9lodie", "Fran\u00e7ois", "S\u00f8ren", "\u0141ukasz", "Zo\u00eb",
    "Jos\u00e9", "Bj\u00f6rk", "\u00c5sa", "Du\u0161an", "Ren\u00e9e",
]
LAST_NAMES = [
    "Smith", "Jones", "O'Brien", "Nakamura", "Okafor", "Patel", "Kowalski",
    "van der Berg", "Johansson", "Garc\u00eda", "M\u00fcller", "N\u00fa\u00f1ez",
    "\u00c5berg", "Dvo\u0159\u00e1k", "\u00d8degaard", "Le Gu\u00e9nnec",
    "Sch\u00f6nberg", "Wei\u00df", "Kr\u00e4mer",
]
DOMAINS = [
    "example.com", "example.org", "example.net", "mail.example.com",
    "lists.example.org", "uni-example.de", "example.co.uk", "corp.example.fr",
]
RELAYS = ["mx1", "mx2", "smtp", "relay", "out", "mta-3", "edge"]
LOCAL_HOSTS = ["mail.example.com", "imap.example.org", "mx.example.net", "post.uni-example.de"]
MAILERS = [
    "Mutt/1.5.23 (2014-03-12)", "Thunderbird 31.4.0",
    "Microsoft Outlook 14.0", "Evolution 3.12.9", "Roundcube Webmail/1.0.4",
]
LISTS = ["dev", "announce", "users", "build-bots", "kaffee"]

# Subject vocabulary; the non-ASCII words carry the encoded and raw cases.
# U+20BB7 is a letter outside the 16-bit range and U+1F389 an emoji, so the
# indexer meets characters it has to drop.
ASCII_WORDS = [
    "meeting", "notes", "quarterly", "report", "build", "failure", "release",
    "draft", "invoice", "lunch", "agenda", "review", "patch", "question",
    "update", "budget", "travel", "schedule", "server", "outage", "minutes",
    "proposal", "deadline", "feedback", "offsite", "benchmark", "parser",
    "trie", "index", "mailbox", "holiday", "party", "team", "weekly",
]
WORLD_WORDS = [
    "\u00dcberpr\u00fcfung", "r\u00e9union", "caf\u00e9", "na\u00efve",
    "Gr\u00fc\u00dfe", "Z\u00fcrich", "sm\u00f6rg\u00e5sbord", "fa\u00e7ade",
    "se\u00f1or", "\u00e5rsm\u00f6te", "\u00e9t\u00e9", "Stra\u00dfe",
    "\u6771\u4eac", "\u4f1a\u8b70", "\u0432\u0441\u0442\u0440\u0435\u0447\u0430",
    "\u03c3\u03c5\u03bd\u03ac\u03bd\u03c4\u03b7\u03c3\u03b7",
    "\U00020bb7\u91ce\u5bb6", "\U0001f389",
]
BODY_LINES = [
    "Hi all,", "Thanks for the quick turnaround.", "See the attached notes.",
    "From what I can tell the build is green again.",
    "From my side this looks fine.", "Let me know if Thursday works.",
    ">From the last thread: nothing changed.", "Cheers,", "-- ",
    "Sent from my phone.", "Can we move this to next week?",
]

DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTH_NAMES = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
Q_SAFE = frozenset(bytearray(b"abcdefghijklmnopqrstuvwxyz"
                             b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!*+-/"))
FOLD_WIDTH = 76
START_TIME = 1420070400  # 2015-01-01 00:00:00 UTC


class Draw(object):
    """Choices built on random() alone, so both Python lines agree."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def below(self, n):
        return int(self.rng.random() * n)

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, p):
        return self.rng.random() < p

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)

    def hex(self, digits):
        return "".join(self.pick("0123456789abcdef") for _ in range(digits))

    def base64(self, length):
        return "".join(self.pick(BASE64_ALPHABET) for _ in range(length))


def ascii_fold(text):
    """Local-part spelling of a name: accents stripped, other letters dropped."""
    plain = unicodedata.normalize("NFKD", text).encode("ascii", "ignore")
    return "".join(c for c in plain.decode("ascii").lower() if c.isalnum())


def q_encode(data):
    out = []
    for byte in bytearray(data):
        if byte in Q_SAFE:
            out.append(chr(byte))
        elif byte == 0x20:
            out.append("_")
        else:
            out.append("=%02X" % byte)
    return "".join(out)


def encoded_words(text, charset, encoding):
    """RFC 2047 words for text, split on character boundaries so that no
    word passes 75 characters and no multi-byte sequence is cut."""
    words = []
    chunk = ""
    for ch in text:
        trial = encode_word(chunk + ch, charset, encoding)
        if len(trial) > 75 and chunk:
            words.append(encode_word(chunk, charset, encoding))
            chunk = ch
        else:
            chunk += ch
    if chunk:
        words.append(encode_word(chunk, charset, encoding))
    return words


def encode_word(text, charset, encoding):
    data = text.encode(charset)
    if encoding == "Q":
        payload = q_encode(data)
    else:
        payload = base64.b64encode(data).decode("ascii")
    return "=?%s?%s?%s?=" % (charset, encoding, payload)


def fold(name, items, separator=" ", lead="\t"):
    """One header as physical lines: items joined by separator, broken
    before an item once a line would pass FOLD_WIDTH."""
    lines = []
    line = name + ":"
    for index, item in enumerate(items):
        if index == 0:
            line += " " + item
        elif len(line) + len(separator) + len(item) > FOLD_WIDTH:
            lines.append(line + separator.rstrip())
            line = lead + item
        else:
            line += separator + item
    lines.append(line)
    return lines


def rfc2822_date(stamp, zone_minutes):
    t = time.gmtime(stamp + zone_minutes * 60)
    sign = "+" if zone_minutes >= 0 else "-"
    zone = abs(zone_minutes)
    return "%s, %d %s %d %02d:%02d:%02d %s%02d%02d" % (
        DAY_NAMES[t.tm_wday], t.tm_mday, MONTH_NAMES[t.tm_mon - 1], t.tm_year,
        t.tm_hour, t.tm_min, t.tm_sec, sign, zone // 60, zone % 60)


def asctime(stamp):
    t = time.gmtime(stamp)
    return "%s %s %2d %02d:%02d:%02d %d" % (
        DAY_NAMES[t.tm_wday], MONTH_NAMES[t.tm_mon - 1], t.tm_mday,
        t.tm_hour, t.tm_min, t.tm_sec, t.tm_year)


def make_person(draw):
    first = draw.pick(FIRST_NAMES)
    last = draw.pick(LAST_NAMES)
    local = ascii_fold(first)
    if draw.chance(0.7):
        local += draw.pick([".", "_", ""]) + ascii_fold(last)
    if draw.chance(0.1):
        local += "+" + draw.pick(LISTS)
    return first + " " + last, local + "@" + draw.pick(DOMAINS)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def mailbox(draw, person):
    """One address in one of the shapes mail clients write."""
    name, address = person
    first, last = name.split(" ", 1)
    ascii_name = all(ord(c) < 0x80 for c in name)
    roll = draw.rng.random()
    if roll < 0.12:
        return address
    if roll < 0.22:
        return "%s (%s)" % (address, name)
    if roll < 0.32:
        return "%s <%s>" % (quote(last + ", " + first), address)
    if roll < 0.38:
        nick = first[:3] if ascii_name else "JJ"
        return "%s <%s>" % (quote('%s "%s" %s' % (first, nick, last)), address)
    if not ascii_name:
        if roll < 0.55:
            return "%s <%s>" % (name, address)  # raw UTF-8
        charset = "ISO-8859-1" if latin1(name) and draw.chance(0.5) else "UTF-8"
        word = " ".join(encoded_words(name, charset, draw.pick("QB")))
        return "%s <%s>" % (word, address)
    if "'" in name or draw.chance(0.3):
        return "%s <%s>" % (quote(name), address)
    return "%s <%s>" % (name, address)


def latin1(text):
    try:
        text.encode("iso-8859-1")
    except UnicodeEncodeError:
        return False
    return True


def make_subject(draw, reply_to):
    if reply_to is not None:
        return "Re: " + reply_to
    words = [draw.pick(ASCII_WORDS) for _ in range(draw.between(2, 6))]
    if draw.chance(0.45):
        words.insert(draw.below(len(words) + 1), draw.pick(WORLD_WORDS))
    if draw.chance(0.1):
        words.append(str(draw.between(1, 2015)))
    text = " ".join(words)
    return text[0].upper() + text[1:]


def subject_lines(draw, subject):
    """The Subject header: plain when ASCII, otherwise encoded (sometimes
    only the part after a "Re: " prefix) or written raw."""
    if all(ord(c) < 0x80 for c in subject) and draw.chance(0.85):
        return fold("Subject", subject.split(" "))
    roll = draw.rng.random()
    if roll < 0.2:
        return fold("Subject", subject.split(" "))  # raw UTF-8
    prefix = ""
    if subject.startswith("Re: ") and draw.chance(0.5):
        prefix, subject = "Re:", subject[4:]
    charset = "ISO-8859-1" if latin1(subject) and draw.chance(0.5) else "UTF-8"
    words = encoded_words(subject, charset, "Q" if roll < 0.6 else "B")
    return fold("Subject", ([prefix] if prefix else []) + words)


def received_chain(draw, stamp, recipient):
    headers = []
    for hop in range(draw.between(2, 4)):
        relay = "%s.%s" % (draw.pick(RELAYS), draw.pick(DOMAINS))
        ip = "192.0.2.%d" % draw.between(1, 254)
        when = rfc2822_date(stamp - 60 * hop - draw.below(60), 0)
        headers.append([
            "Received: from %s (%s [%s])" % (relay, relay, ip),
            "\tby %s (Postfix) with ESMTPS id %s" % (
                draw.pick(LOCAL_HOSTS), draw.hex(10).upper()),
            "\tfor <%s>; %s" % (recipient, when),
        ])
    return headers


def signature(draw, domain):
    tags = ["v=1;", "a=rsa-sha256;", "c=relaxed/relaxed;", "d=%s;" % domain,
            "s=sel%d;" % draw.between(1, 3), "t=%d;" % draw.between(10 ** 9, 2 * 10 ** 9),
            "h=from:to:cc:subject:date:message-id:references;",
            "bh=%s=;" % draw.base64(43)]
    lines = fold("DKIM-Signature", tags)
    body = "b=" + draw.base64(342) + "=="
    lines.extend("\t" + body[i:i + 70] for i in range(0, len(body), 70))
    return lines


def mboxrd_escape(line):
    stripped = line.lstrip(">")
    return ">" + line if stripped.startswith("From ") else line


def make_message(draw, number, stamp, threads):
    sender = make_person(draw)
    recipients = [make_person(draw) for _ in range(draw.between(1, 4))]
    copies = [make_person(draw) for _ in range(draw.between(0, 3))]
    sender_domain = sender[1].split("@")[1]
    message_id = "<%s.%d@%s>" % (draw.hex(12), number, sender_domain)

    reply = threads and draw.chance(0.35)
    if reply:
        thread = threads[draw.below(len(threads))]
        subject = make_subject(draw, thread["subject"])
    else:
        thread = {"subject": make_subject(draw, None), "ids": []}
        threads.append(thread)
        subject = thread["subject"]

    headers = [["Return-Path: <%s>" % sender[1]]]
    headers.extend(received_chain(draw, stamp, recipients[0][1]))
    if draw.chance(0.4):
        headers.append(signature(draw, sender_domain))
    headers.append(["Message-ID: %s" % message_id])
    headers.append(["Date: %s" % rfc2822_date(stamp, draw.pick([0, 60, -300, 330, 540, -480]))])
    lower = draw.chance(0.05)  # some agents write field names in lower case
    headers.append(["%s: %s" % ("from" if lower else "From", mailbox(draw, sender))])
    headers.append(fold("to" if lower else "To", [mailbox(draw, p) for p in recipients], ", "))
    if copies:
        headers.append(fold("Cc", [mailbox(draw, p) for p in copies], ", "))
    if draw.chance(0.15):
        list_name = draw.pick(LISTS)
        headers.append(["Reply-To: %s <%s@lists.example.org>" % (list_name, list_name)])
        headers.append(["List-Id: <%s.lists.example.org>" % list_name])
    headers.append(subject_lines(draw, subject))
    if reply and thread["ids"]:
        headers.append(["In-Reply-To: %s" % thread["ids"][-1]])
        headers.append(fold("References", thread["ids"][-6:]))
    thread["ids"].append(message_id)
    headers.append(["MIME-Version: 1.0"])
    headers.append(["Content-Type: text/plain; charset=%s" % draw.pick(["utf-8", "us-ascii", "iso-8859-1"])])
    if draw.chance(0.3):
        headers.append(["Organization: %s %s" % (draw.pick(WORLD_WORDS[:12]), draw.pick(["GmbH", "S.A.", "AB", "Ltd"]))])
    headers.append(["X-Mailer: %s" % draw.pick(MAILERS)])

    body = [mboxrd_escape(draw.pick(BODY_LINES)) for _ in range(draw.between(2, 6))]
    eol = "\r\n" if draw.chance(0.25) else "\n"
    lines = ["From %s %s" % (sender[1], asctime(stamp))]
    for header in headers:
        lines.extend(header)
    lines.append("")
    lines.extend(body)
    lines.append("")
    return (eol.join(lines) + eol).encode("utf-8")


def generate(messages, seed, out):
    draw = Draw(seed)
    threads = []
    stamp = START_TIME
    for number in range(1, messages + 1):
        stamp += draw.between(30, 7200)
        out.write(make_message(draw, number, stamp, threads))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a deterministic mbox of realistic mail.")
    parser.add_argument("--messages", type=int, default=DEFAULT_MESSAGES,
                        help="number of messages (default %(default)s)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help="random seed (default %(default)s)")
    parser.add_argument("output", nargs="?", help="output file (default standard output)")
    args = parser.parse_args(argv)
    if args.messages < 0:
        parser.error("--messages must not be negative")
    if args.output is None:
        try:
            generate(args.messages, args.seed, getattr(sys.stdout, "buffer", sys.stdout))
            sys.stdout.flush()
        except (IOError, OSError) as err:
            if err.errno != errno.EPIPE:
                raise
            # The reader stopped early (| head); that is not an error, but
            # the interpreter's final flush must not hit the pipe again.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    try:
        with open(args.output, "wb") as out:
            generate(args.messages, args.seed, out)
    except (IOError, OSError) as err:
        sys.stderr.write("make_mailbox.py: cannot write %s: %s\n" % (args.output, err.strerror or err))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
