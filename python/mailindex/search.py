"""Queries across an index folder's shards: each shard's image opened once
(mapped, O(1)), the query run per shard, results in message order."""
import errno
import os
import sqlite3

from .folder import Failure, read_manifest

MAX_TOKEN_UNITS = 255


class Query(object):
    """Terms as the indexer's --find takes them: word, word* (a prefix),
    -word and -word* (excluded)."""

    def __init__(self, text):
        self.text = text
        self.keys = []
        self.prefixes = []
        self.exclude = []
        self.exclude_prefixes = []
        for term in text.lower().split():
            excluded = term.startswith("-") and len(term) > 1
            if excluded:
                term = term[1:]
            prefix = term.endswith("*")
            if prefix:
                term = term[:-1]
            elif not term:
                continue
            # Keys are cut where the indexer cuts them.
            term = term[:MAX_TOKEN_UNITS]
            target = (self.exclude_prefixes if prefix else self.exclude) if excluded else \
                (self.prefixes if prefix else self.keys)
            target.append(term)
        if not self.keys and not self.prefixes:
            raise Failure("nothing to look up in %s" % text)


def _prefix_values(image, prefix):
    keys = getattr(image, "keys", None)
    found = set()
    if keys is not None:
        for key in keys(prefix):
            found.update(image.find(key))
    else:
        for key, values in image.items():
            if key.startswith(prefix):
                found.update(values)
    return found


def shard_matches(image, query):
    """Ascending values of one image that the query matches."""
    all_of = getattr(image, "all_of", None)
    if all_of is not None:
        return all_of(query.keys, prefixes=query.prefixes, exclude=query.exclude,
                      exclude_prefixes=query.exclude_prefixes)
    matches = None
    for key in query.keys:
        values = image.find(key) or ()
        matches = set(values) if matches is None else matches.intersection(values)
        if not matches:
            return []
    for prefix in query.prefixes:
        values = _prefix_values(image, prefix)
        matches = values if matches is None else matches.intersection(values)
        if not matches:
            return []
    for key in query.exclude:
        matches.difference_update(image.find(key) or ())
    for prefix in query.exclude_prefixes:
        matches.difference_update(_prefix_values(image, prefix))
    return sorted(matches)


class Index(object):
    """An index folder open for reading: what its manifest lists."""

    def __init__(self, path):
        self.path = path
        # A merge unlinks the shards it retired once its manifest is in
        # place: a shard gone between reading the manifest and opening it
        # means a newer manifest, which lists what to open instead.
        for attempt in range(3):
            self.manifest = read_manifest(path)
            if self.manifest is None:
                raise Failure("%s is not an index (no manifest.json)" % path)
            if self.open_shards(retry=attempt < 2):
                return

    def open_shards(self, retry):
        import pravik
        self.shards = []
        for shard in self.manifest["shards"]:
            image_path = os.path.join(self.path, shard["image"])
            try:
                image = pravik.Image.open(image_path)
            except (IOError, OSError) as err:
                if retry and err.errno == errno.ENOENT:
                    return False
                raise Failure("cannot read %s: %s" % (image_path, err.strerror or err))
            except pravik.Error as err:
                raise Failure("%s is not a pravik image: %s" % (image_path, err))
            self.shards.append((shard, image))
        return True

    def find(self, query, limit=None):
        """Global message numbers the query matches, ascending, at most limit."""
        import pravik
        found = []
        for shard, image in self.shards:
            offset = shard["first"] - 1
            try:
                values = shard_matches(image, query)
            except pravik.Error as err:
                raise Failure("%s is not a pravik image: %s"
                              % (os.path.join(self.path, shard["image"]), err))
            found.extend(v + offset for v in values)
            if limit is not None and len(found) >= limit:
                return found[:limit]
        return found

    def rows(self, numbers):
        """(number, Date, From, Subject) of each message number."""
        out = []
        i = 0
        for shard, _ in self.shards:
            wanted = []
            while i < len(numbers) and numbers[i] <= shard["last"]:
                wanted.append(numbers[i] - shard["first"] + 1)
                i += 1
            if not wanted:
                continue
            table = os.path.join(self.path, shard["table"])
            try:
                db = sqlite3.connect("file:%s?mode=ro" % table, uri=True)
                try:
                    for n in wanted:
                        row = db.execute("SELECT date, sender, subject FROM messages WHERE number = ?",
                                         (n,)).fetchone() or (None, None, None)
                        out.append((n + shard["first"] - 1,) + tuple(row))
                finally:
                    db.close()
            except sqlite3.Error as err:
                # A merge retires tables as it retires images.
                raise Failure("cannot read %s: %s (if a merge ran meanwhile, ask again)" % (table, err))
        return out
