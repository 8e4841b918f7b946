"""mailindex: a mail index in a folder of shards.

    mailindex build INDEX MAILBOX... [--jobs N] [--dask local:N | --dask ADDRESS]
    mailindex add INDEX MAILBOX...
    mailindex find INDEX QUERY [--show] [--limit N]
    mailindex merge INDEX
    mailindex check INDEX
    mailindex stats INDEX

Exit status: 0 done, 1 failed (one line on standard error) or nothing
found, 2 bad command line, 130 interrupted.
"""
import argparse
import errno
import os
import sqlite3
import sys
import time

from . import folder
from .folder import Failure

PROG = "mailindex"


def minutes(seconds):
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Progress(object):
    """A self-overwriting line on a terminal's standard error, else nothing."""

    def __init__(self, what, total):
        self.what = what
        self.total = total
        self.started = time.time()
        self.shown = 0.0
        self.width = 0
        self.live = sys.stderr.isatty()

    def update(self, done, messages):
        if not self.live:
            return
        now = time.time()
        if now - self.shown < 0.25 and done < self.total:
            return
        self.shown = now
        elapsed = max(now - self.started, 1e-6)
        width = 30
        filled = int(width * done / self.total) if self.total else width
        text = "%s [%s%s] %d/%d shards, %d messages, %.0f/s, %s elapsed" % (
            self.what, "#" * filled, "." * (width - filled), done, self.total, messages,
            messages / elapsed, minutes(elapsed))
        sys.stderr.write("\r" + text.ljust(self.width))
        sys.stderr.flush()
        self.width = len(text)

    def clear(self):
        if self.width:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()
            self.width = 0


def build_local(writer, tasks, jobs, progress):
    entries = []
    messages = 0
    for task in tasks:
        # The core reports about every 0.25 s, so one large shard moves the bar too.
        report = lambda done, _bytes: progress.update(len(entries), messages + done)
        entry = folder.build_shard(writer.index, writer.shard_name(), task, jobs=jobs,
                                   progress=report if progress.live else None)
        entries.append(entry)
        messages += entry["messages"]
        progress.update(len(entries), messages)
    return entries


def write_shards(writer, tasks, args, progress):
    if getattr(args, "dask", None):
        from . import cluster
        names = [writer.shard_name() for _ in tasks]
        return cluster.build_shards(args.dask, writer.index, names, tasks, args.jobs, progress)
    return build_local(writer, tasks, args.jobs, progress)


def summary(entries, started, manifest):
    messages = sum(e["messages"] for e in entries)
    seconds = time.time() - started
    print("shards written: %d" % len(entries))
    print("messages indexed: %d" % messages)
    print("index: %d shards, %d messages" % (len(manifest["shards"]), manifest["messages"]))
    print("seconds: %.2f" % seconds)
    print("messages per second: %.0f" % (messages / seconds if seconds > 0 else 0.0))


def command_build(args, adding=False):
    started = time.time()
    writer = folder.Writer(args.index, create=not adding)
    try:
        old = writer.manifest
        manifest = folder.copy_manifest(old)
        if not adding:
            manifest.update(messages=0, shards=[], mailboxes={})
        tasks, records = folder.plan(args.index, manifest, args.mailboxes, args.shard_messages,
                                     folder.indexing_core(), adding)
        writer.manifest = manifest  # shard names count on from here
        progress = Progress("add" if adding else "build", len(tasks))
        try:
            entries = write_shards(writer, tasks, args, progress)
        finally:
            progress.clear()
        folder.number_shards(manifest, entries)
        manifest["mailboxes"].update(records)
        retired = [] if adding else old["shards"]
        writer.commit(manifest, retired)
    finally:
        writer.close()
    summary(entries, started, manifest)
    return 0


def command_add(args):
    return command_build(args, adding=True)


def command_find(args):
    from .search import Index, Query
    query = Query(args.query)
    index = Index(args.index)
    numbers = index.find(query, args.limit)
    if not numbers:
        sys.stderr.write("%s: no message holds %s\n" % (PROG, args.query))
        return 1
    if args.show:
        for number, date, sender, subject in index.rows(numbers):
            print("%d\t%s\t%s\t%s" % (number, date or "", sender or "", subject or ""))
    else:
        print(" ".join("%d" % n for n in numbers))
    return 0


def command_merge(args):
    from . import merging
    started = time.time()
    writer = folder.Writer(args.index)
    try:
        before = len(writer.manifest["shards"])
        manifest, retired, refusals = merging.merge_index(writer, Progress("merge", before))
        if retired:
            writer.commit(manifest, retired)
    finally:
        writer.close()
    for refusal in refusals:
        sys.stderr.write("%s: not merged further: %s\n" % (PROG, refusal))
    print("shards: %d before, %d after" % (before, len(manifest["shards"])))
    print("seconds: %.2f" % (time.time() - started))
    return 0 if retired or before <= 1 else 1


def check_shard(index, shard, expected_first):
    import pravik
    for key, name in (("image_sha256", shard["image"]), ("table_sha256", shard["table"])):
        path = os.path.join(index, name)
        if not os.path.isfile(path):
            return "%s is missing" % name
        if folder.file_sha256(path) != shard[key]:
            return "%s does not match its checksum in the manifest" % name
    try:
        pravik.Image.open(os.path.join(index, shard["image"])).check()
    except pravik.Error as err:
        return "%s: %s" % (shard["image"], err)
    if shard["first"] != expected_first or shard["last"] - shard["first"] + 1 != shard["messages"]:
        return "%s covers messages %d-%d where %d-%d follow" % (
            shard["name"], shard["first"], shard["last"], expected_first,
            expected_first + shard["messages"] - 1)
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(index, shard["table"]), uri=True)
        try:
            count, low, high = db.execute("SELECT count(*), min(number), max(number) FROM messages").fetchone()
            orphans = db.execute("SELECT count(*) FROM messages WHERE source NOT IN "
                                 "(SELECT id FROM sources)").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error as err:
        return "%s: %s" % (shard["table"], err)
    if count != shard["messages"] or (count and (low, high) != (1, count)):
        return "%s holds rows %s-%s (%d) where the manifest has 1-%d" % (
            shard["table"], low, high, count, shard["messages"])
    if orphans:
        return "%s: %d rows name no source" % (shard["table"], orphans)
    return None


def command_check(args):
    manifest = folder.read_manifest(args.index)
    if manifest is None:
        raise Failure("%s is not an index (no manifest.json)" % args.index)
    leftovers, foreign = folder.folder_files(args.index)
    busy = folder.writer_at_work(args.index)
    for name in leftovers:
        print("leftover: %s (%s)" % (name, "a writer is at work now" if busy else "the next writer removes it"))
    for name in foreign:
        print("not the index's: %s" % name)
    first = 1
    for shard in manifest["shards"]:
        problem = check_shard(args.index, shard, first)
        if problem:
            raise Failure("%s: %s" % (args.index, problem))
        first = shard["last"] + 1
    if first - 1 != manifest["messages"]:
        raise Failure("%s: the shards hold %d messages, the manifest says %d"
                      % (args.index, first - 1, manifest["messages"]))
    print("%s: ok, %d shards, %d messages" % (args.index, len(manifest["shards"]), manifest["messages"]))
    return 0


def command_stats(args):
    manifest = folder.read_manifest(args.index)
    if manifest is None:
        raise Failure("%s is not an index (no manifest.json)" % args.index)
    shards = manifest["shards"]
    table_bytes = 0
    for shard in shards:
        try:
            table_bytes += os.path.getsize(os.path.join(args.index, shard["table"]))
        except OSError:
            pass
    print("shards: %d" % len(shards))
    print("messages: %d" % manifest["messages"])
    print("mailboxes: %d" % len(manifest["mailboxes"]))
    print("image bytes: %d" % sum(s["image_bytes"] for s in shards))
    print("table bytes: %d" % table_bytes)
    for shard in shards:
        print("%s\t%d-%d\t%d bytes\t%s" % (shard["name"], shard["first"], shard["last"],
                                            shard["image_bytes"],
                                            ", ".join(s["path"] for s in shard["sources"])))
    return 0


def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("expected a positive number, not %r" % text)
    return value


def parser():
    p = argparse.ArgumentParser(prog=PROG, description="A mail index in a folder of shards.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for name, helptext in (("build", "index mailboxes into INDEX anew"),
                           ("add", "index what is new in the mailboxes")):
        c = sub.add_parser(name, help=helptext)
        c.add_argument("index", metavar="INDEX")
        c.add_argument("mailboxes", nargs="+", metavar="MAILBOX")
        c.add_argument("--jobs", type=positive, default=1, metavar="N",
                       help="threads per shard (default 1)")
        c.add_argument("--shard-messages", type=positive, default=folder.SHARD_MESSAGES,
                       metavar="N", help="messages per shard at most (default %(default)s)")
        if name == "build":
            c.add_argument("--dask", metavar="local:N|ADDRESS",
                           help="build the shards on a Dask cluster: N local worker processes, "
                           "or the scheduler at ADDRESS")
    c = sub.add_parser("find", help="list the messages that match QUERY")
    c.add_argument("index", metavar="INDEX")
    c.add_argument("query", metavar="QUERY",
                   help="words that must all appear; word* a prefix; -word, -word* excluded")
    c.add_argument("--show", action="store_true", help="print number, Date, From and Subject")
    c.add_argument("--limit", type=positive, metavar="N", help="the first N in message order")
    for name, helptext in (("merge", "combine shards as far as the image format allows"),
                           ("check", "check the manifest, checksums, images and tables"),
                           ("stats", "print the index's figures")):
        c = sub.add_parser(name, help=helptext)
        c.add_argument("index", metavar="INDEX")
    return p


COMMANDS = {"build": command_build, "add": command_add, "find": command_find,
            "merge": command_merge, "check": command_check, "stats": command_stats}


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except Failure as err:
        sys.stderr.write("%s: %s\n" % (PROG, err))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130
    except sqlite3.Error as err:
        sys.stderr.write("%s: a message table: %s\n" % (PROG, err))
        return 1
    except (IOError, OSError) as err:
        if err.errno == errno.EPIPE:
            # Standard output's reader left (head, a pager): stop quietly.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        sys.stderr.write("%s: %s\n" % (PROG, err))
        return 1
