"""Writes a deterministic token set for the trie benchmarks.

    make_tokens.py --tokens N OUTPUT

One token a line, UTF-8: the token, a tab, then 1 to 3 message numbers
separated by spaces.  The mix is what a mail index holds: words, address local
parts, host labels, ids, some Latin-1 and some Cyrillic words.  The seed is
fixed and tokens are drawn one after another, so the first N tokens of a
larger set are the set of N: the 500,000 set is half of the 1,000,000 one.
"""
import argparse
import io
import random
import sys

SEED = 20240611
MESSAGES = 20000

SYLLABLES = (u"ba be bi bo ca ce co da de di do en er fa fe fi ga ge go ha he"
             u" in ka ke ko la le li lo ma me mi mo na ne ni no or pa pe po ra"
             u" re ri ro sa se si so ta te ti to un va ve vi wa we za").split()
SUFFIXES = [u"", u"", u"", u"s", u"ed", u"ing", u"er", u"ly", u"tion", u"ness"]
LATIN1 = u"\xe0\xe1\xe2\xe4\xe7\xe8\xe9\xea\xeb\xed\xee\xef\xf1\xf3\xf4\xf6\xf8\xfa\xfc\xdf"
CYRILLIC_SYLLABLES = (u"\u0431\u0430 \u0432\u043e \u0433\u0430 \u0434\u0435"
                      u" \u0436\u0438 \u0437\u0430 \u043a\u043e \u043b\u0438"
                      u" \u043c\u0430 \u043d\u0435 \u043f\u043e \u0440\u0430"
                      u" \u0441\u0442 \u0442\u044b \u0444\u0443 \u0445\u0430"
                      u" \u0446\u0435 \u0447\u0443 \u0448\u0438 \u044f\u043c").split()
FIRST_NAMES = (u"anna ben carl dora emil fay gus hana ivan jose kim lena mark"
               u" nora otto pia quin rosa sam tina uwe vera walt xena yuri zoe").split()
HOST_WORDS = u"mail smtp mx relay gw out in edge corp lists news web cloud".split()
TLDS = u"com net org de fr ru io co.uk example".split()


def word(rng):
    n = rng.randint(2, 4)
    return u"".join(rng.choice(SYLLABLES) for _ in range(n)) + rng.choice(SUFFIXES)


def latin1_word(rng):
    w = list(word(rng))
    for _ in range(rng.randint(1, 2)):
        w[rng.randrange(len(w))] = rng.choice(LATIN1)
    return u"".join(w)


def cyrillic_word(rng):
    return u"".join(rng.choice(CYRILLIC_SYLLABLES) for _ in range(rng.randint(2, 4)))


def local_part(rng):
    first = rng.choice(FIRST_NAMES)
    shape = rng.randrange(4)
    if shape == 0:
        return u"%s.%s" % (first, word(rng))
    if shape == 1:
        return u"%s%d" % (first, rng.randrange(10000))
    if shape == 2:
        return u"%s_%s" % (first[0], word(rng))
    return u"%s-%s" % (word(rng), rng.choice(HOST_WORDS))


def host_label(rng):
    shape = rng.randrange(3)
    if shape == 0:
        return u"%s%d" % (rng.choice(HOST_WORDS), rng.randrange(1000))
    if shape == 1:
        return u"%s-%s" % (rng.choice(HOST_WORDS), word(rng))
    return u"%s.%s" % (word(rng), rng.choice(TLDS))


def ident(rng):
    shape = rng.randrange(3)
    if shape == 0:
        return u"%08x" % rng.getrandbits(32)
    if shape == 1:
        return u"%016x" % rng.getrandbits(64)
    return u"%d.%05d" % (rng.randrange(1300000000, 1800000000), rng.randrange(100000))


# Weights: mostly words and addresses, as a mail index sees them.
KINDS = [(word, 40), (local_part, 20), (host_label, 12), (ident, 14),
         (latin1_word, 8), (cyrillic_word, 6)]


def tokens(count, seed=SEED):
    rng = random.Random(seed)
    table = []
    for make, weight in KINDS:
        table.extend([make] * weight)
    seen = set()
    while len(seen) < count:
        token = rng.choice(table)(rng)
        values = tuple(sorted(rng.sample(xrange(1, MESSAGES + 1), rng.randint(1, 3))))
        if token in seen:
            continue
        seen.add(token)
        yield token, values


def main(argv):
    parser = argparse.ArgumentParser(description="Write a deterministic benchmark token set.")
    parser.add_argument("--tokens", type=int, default=1000000, help="number of distinct tokens")
    parser.add_argument("output", help="file to write (UTF-8, one token a line)")
    args = parser.parse_args(argv)
    with io.open(args.output, "w", encoding="utf-8") as out:
        for token, values in tokens(args.tokens):
            out.write(u"%s\t%s\n" % (token, u" ".join(u"%d" % v for v in values)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
