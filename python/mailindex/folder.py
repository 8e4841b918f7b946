"""The index folder: a manifest and, per shard, an immutable packed image
and an immutable SQLite message table.

A folder is a small database with one commit point.  Every file is written
under a temporary name, fsync'd and renamed; the manifest is written last and
readers trust only what it lists, so a writer killed at any instant leaves
the previous index whole.  Files the manifest does not list are leftovers of
such a writer: check reports them and the next writer removes them.  One
writer at a time holds the lock file.
"""
import errno
import fcntl
import hashlib
import json
import os
import re
import signal
import sqlite3
import time

MANIFEST = "manifest.json"
LOCK = "lock"
FORMAT = "mailindex"
VERSION = 1
# A key's values are distinct message numbers, so a shard of at most this
# many messages cannot pass either of the image format's value caps.
SHARD_MESSAGES = 65535
TAIL_BLOCK = 4096
SHARD_FILE = re.compile(r"^shard-(\d{6,})\.(pravik|sqlite)$")
TEMP_FILE = re.compile(r"^\..+\.tmp$")
# Tests set this to a point's name to have the writer SIGKILL itself there.
KILL_AT = "MAILINDEX_KILL_AT"

TABLE_SCHEMA = (
    "CREATE TABLE sources (id INTEGER PRIMARY KEY, path TEXT NOT NULL)",
    "CREATE TABLE messages (number INTEGER PRIMARY KEY, source INTEGER NOT NULL,"
    " offset INTEGER NOT NULL, length INTEGER NOT NULL, message_id TEXT, date TEXT,"
    " sender TEXT, subject TEXT)",
)


class Failure(Exception):
    """A failure to report as one line, without a traceback."""


def kill_point(name):
    if os.environ.get(KILL_AT) == name:
        os.kill(os.getpid(), signal.SIGKILL)


def indexing_core():
    from . import _core
    return _core


# ---------------------------------------------------------------------------
# Files under the commit point

def fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def temp_name(path):
    folder, name = os.path.split(path)
    return os.path.join(folder, ".%s.%d.tmp" % (name, os.getpid()))


def write_file(path, data, kill=None):
    """data at path via a temporary name, fsync and rename."""
    temp = temp_name(path)
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    if kill:
        kill_point(kill)
    os.rename(temp, path)


def write_table(path, rows, sources):
    """A message table at path via a temporary name.  rows: (source index,
    offset, length, Message-ID, Date, From, Subject), numbered from 1."""
    temp = temp_name(path)
    if os.path.exists(temp):
        os.unlink(temp)
    db = sqlite3.connect(temp)
    try:
        db.execute("PRAGMA journal_mode=OFF")
        db.execute("PRAGMA synchronous=OFF")
        for statement in TABLE_SCHEMA:
            db.execute(statement)
        db.executemany("INSERT INTO sources VALUES (?, ?)", enumerate(sources))
        db.executemany("INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       ((number,) + tuple(row) for number, row in enumerate(rows, 1)))
        db.commit()
    finally:
        db.close()
    commit_written(temp, path)


def commit_written(temp, path):
    """A file written and closed under temp, fsync'd and renamed to path."""
    fd = os.open(temp, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, path)


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_manifest(index):
    """The manifest, or None where there is none."""
    path = os.path.join(index, MANIFEST)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except IOError as err:
        if err.errno == errno.ENOENT:
            return None
        raise Failure("cannot read %s: %s" % (path, err.strerror))
    try:
        manifest = json.loads(data.decode("utf-8"))
    except ValueError as err:
        raise Failure("%s is not a manifest: %s" % (path, err))
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise Failure("%s is not a mail index manifest" % path)
    if manifest.get("version") != VERSION:
        raise Failure("%s has format version %r; this mailindex reads %d"
                      % (path, manifest.get("version"), VERSION))
    return manifest


def empty_manifest():
    return {"format": FORMAT, "version": VERSION, "next_shard": 1, "messages": 0,
            "shards": [], "mailboxes": {}}


def write_manifest(index, manifest):
    manifest["written"] = time.time()
    data = json.dumps(manifest, indent=1, sort_keys=True).encode("utf-8") + b"\n"
    write_file(os.path.join(index, MANIFEST), data, kill="manifest-temp")
    fsync_folder(index)


def listed_files(manifest):
    names = set()
    for shard in manifest["shards"] if manifest else ():
        names.add(shard["image"])
        names.add(shard["table"])
    return names


def folder_files(index):
    """(leftovers, foreign): files of ours the manifest does not list, and
    files that are no index's."""
    manifest = read_manifest(index)
    listed = listed_files(manifest)
    leftovers = []
    foreign = []
    for name in sorted(os.listdir(index)):
        if name in (MANIFEST, LOCK) or name in listed:
            continue
        if SHARD_FILE.match(name) or TEMP_FILE.match(name):
            leftovers.append(name)
        else:
            foreign.append(name)
    return leftovers, foreign


def writer_at_work(index):
    """Whether a writer holds the index's lock now."""
    try:
        fd = os.open(os.path.join(index, LOCK), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except (IOError, OSError):
        return True
    finally:
        os.close(fd)


class Writer(object):
    """The one writer of an index folder: holds the lock from open to close,
    and removes what earlier writers left behind before writing anything."""

    def __init__(self, index, create=False):
        self.index = index
        if create:
            try:
                os.makedirs(index)
            except OSError as err:
                if err.errno != errno.EEXIST or not os.path.isdir(index):
                    raise Failure("cannot create %s: %s" % (index, err.strerror))
        elif not os.path.isfile(os.path.join(index, MANIFEST)):
            raise Failure("%s is not an index (no %s); make one with build" % (index, MANIFEST))
        self.lock = None
        self.refuse_foreign()
        try:
            self.lock = os.open(os.path.join(index, LOCK), os.O_RDWR | os.O_CREAT, 0o666)
        except OSError as err:
            raise Failure("cannot write %s: %s" % (index, err.strerror))
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (IOError, OSError):
            os.close(self.lock)
            raise Failure("%s is being written by another process (it holds %s)"
                          % (index, os.path.join(index, LOCK)))
        try:
            self.manifest = read_manifest(index)
            self.refuse_foreign()
            for name in folder_files(index)[0]:
                os.unlink(os.path.join(index, name))
        except BaseException:
            self.close()
            raise
        if self.manifest is None:
            self.manifest = empty_manifest()

    def refuse_foreign(self):
        """A folder without a manifest is the writer's only if all it holds
        is an earlier writer's leftovers: never write into someone's files."""
        leftovers, foreign = folder_files(self.index)
        if foreign and read_manifest(self.index) is None:
            raise Failure("%s holds files that are not an index's (%s); name a new or empty folder"
                          % (self.index, foreign[0]))

    def shard_name(self):
        number = self.manifest["next_shard"]
        self.manifest["next_shard"] = number + 1
        return "shard-%06d" % number

    def path(self, name):
        return os.path.join(self.index, name)

    def commit(self, manifest, retired=()):
        """manifest becomes the index; then the shards it no longer lists go."""
        fsync_folder(self.index)
        kill_point("before-manifest")
        write_manifest(self.index, manifest)
        self.manifest = manifest
        kill_point("committed")
        listed = listed_files(manifest)
        for shard in retired:
            for name in (shard["image"], shard["table"]):
                if name not in listed:
                    try:
                        os.unlink(self.path(name))
                    except OSError:
                        pass

    def close(self):
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None


# ---------------------------------------------------------------------------
# Planning shards from mailboxes

def tail_sha256(path, end):
    with open(path, "rb") as f:
        start = max(0, end - TAIL_BLOCK)
        f.seek(start)
        return hashlib.sha256(f.read(end - start)).hexdigest()


def maildir_files(path):
    """A Maildir's messages in index order: by file name over cur/ and new/."""
    names = []
    for sub in ("cur", "new"):
        folder = os.path.join(path, sub)
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            full = os.path.join(folder, name)
            if not name.startswith(".") and os.path.isfile(full):
                names.append((name, full))
    names.sort()
    return [full for _, full in names]


def maildir_key(path):
    """A Maildir message's own name: a client renames new/X to cur/X:2,S when
    it is read, which is the same message."""
    return os.path.basename(path).split(":", 1)[0]


def mailbox_kind(path):
    if os.path.isdir(path):
        if not (os.path.isdir(os.path.join(path, "cur")) or os.path.isdir(os.path.join(path, "new"))):
            raise Failure("%s is a folder but not a Maildir (it has no cur/ or new/)" % path)
        return "maildir"
    with open(path, "rb") as f:
        first = f.read(5)
    if first and first != b"From ":
        return "file"
    return "mbox"


def whole_end(path, size, envelopes):
    """Where the whole messages of an mbox end: a last message that does not
    end in an empty line is still being delivered and waits for the next add."""
    if not envelopes:
        return 0
    with open(path, "rb") as f:
        f.seek(max(0, size - 3))
        tail = f.read()
    if tail.endswith(b"\n\n") or tail.endswith(b"\n\r\n"):
        return size
    return envelopes[-1]


def mbox_shards(path, start, size, shard_messages, core):
    """Shards of an mbox's messages from start: (tasks, end of the last whole message)."""
    envelopes = core.envelope_offsets(path, start, size)
    if start < size and (not envelopes or envelopes[0] != start) and start > 0:
        raise Failure("%s changed under its indexed part (no message starts where it ended); "
                      "build the index anew" % path)
    end = whole_end(path, size, envelopes)
    if envelopes and end == envelopes[-1]:
        envelopes = envelopes[:-1]
    tasks = []
    for i in range(0, len(envelopes), shard_messages):
        cut = envelopes[i + shard_messages] if i + shard_messages < len(envelopes) else end
        tasks.append({"kind": "mbox", "path": path, "start": envelopes[i], "end": cut,
                      "messages": min(shard_messages, len(envelopes) - i)})
    return tasks, end


def file_shards(path, files, shard_messages):
    return [{"kind": "files", "path": path, "files": files[i:i + shard_messages],
             "messages": len(files[i:i + shard_messages])}
            for i in range(0, len(files), shard_messages)]


def indexed_maildir_keys(index, manifest, path):
    keys = set()
    for shard in manifest["shards"]:
        if not any(s["path"] == path for s in shard["sources"]):
            continue
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(index, shard["table"]), uri=True)
        try:
            keys.update(maildir_key(p) for (p,) in db.execute("SELECT path FROM sources"))
        finally:
            db.close()
    return keys


def plan(index, manifest, mailboxes, shard_messages, core, adding):
    """(shard tasks, mailbox records) for mailboxes, taking what manifest
    holds as done where adding."""
    tasks = []
    records = {}
    seen = set()
    for given in mailboxes:
        path = os.path.abspath(given)
        if path in seen:
            raise Failure("%s is given twice" % given)
        seen.add(path)
        try:
            kind = mailbox_kind(path)
            info = os.stat(path)
        except (IOError, OSError) as err:
            raise Failure("cannot read %s: %s" % (given, err.strerror))
        known = manifest["mailboxes"].get(path) if adding else None
        if known is not None and known["kind"] != kind:
            raise Failure("%s is no longer the %s it was when indexed; build the index anew"
                          % (given, known["kind"]))
        record = {"kind": kind, "size": info.st_size, "mtime": info.st_mtime}
        if kind == "mbox":
            start = 0
            if known is not None:
                start = known["end"]
                if info.st_size < start:
                    raise Failure("%s shrank below its indexed part (%d bytes, %d indexed); "
                                  "build the index anew" % (given, info.st_size, start))
                if start and tail_sha256(path, start) != known["tail_sha256"]:
                    raise Failure("%s changed under its indexed part; build the index anew" % given)
            found, end = mbox_shards(path, start, info.st_size, shard_messages, core)
            tasks += found
            record["end"] = max(end, start)
            record["tail_sha256"] = tail_sha256(path, record["end"])
        elif kind == "file":
            if known is not None:
                if known["size"] != info.st_size or known["mtime"] != info.st_mtime:
                    raise Failure("%s changed since it was indexed; build the index anew" % given)
                records[path] = known
                continue
            tasks += file_shards(path, [path], shard_messages)
        else:
            files = maildir_files(path)
            if known is not None:
                done = indexed_maildir_keys(index, manifest, path)
                files = [f for f in files if maildir_key(f) not in done]
            tasks += file_shards(path, files, shard_messages)
        records[path] = record
    return tasks, records


# ---------------------------------------------------------------------------
# Writing a shard (also what a Dask task runs, on a worker)

def build_shard(index, name, task, jobs=1, progress=None):
    """Indexes one shard's messages and writes its image and table (each
    under a temporary name, then renamed); returns its manifest entry."""
    core = indexing_core()
    path = task["path"]
    try:
        if task["kind"] == "mbox":
            result = core.index_mbox(path, task["start"], task["end"], 1, jobs=jobs, progress=progress,
                                     rows=True)
            sources = [path]
            rows = [(0,) + tuple(row) for row in result["rows"]]
        else:
            result = core.index_files(task["files"], 1, jobs=jobs, progress=progress, rows=True)
            # A file that vanished (a client moved it) takes no number.
            gone = set(result["vanished"])
            sources = [f for f in task["files"] if f not in gone]
            rows = [(i,) + tuple(row) for i, row in enumerate(result["rows"])]
    except (IOError, OSError) as err:
        raise Failure("cannot read %s: %s" % (getattr(err, "filename", None) or path, err.strerror))
    except core.ValueLimitError as err:
        raise Failure("%s: key %r is in %d messages of one shard, more than the image format holds "
                      "at its node; use a smaller --shard-messages" % (path, err.key, err.count))
    except core.Error as err:
        raise Failure(str(err))
    image = result["image"]
    count = result["messages"]
    expected = task["messages"] - (len(task["files"]) - len(sources) if task["kind"] != "mbox" else 0)
    if count != expected:
        raise Failure("%s changed while it was indexed (%d messages where %d were counted); "
                      "index it again" % (path, count, expected))
    image_name = name + ".pravik"
    table_name = name + ".sqlite"
    write_file(os.path.join(index, image_name), image, kill="image-temp")
    kill_point("shard-image")
    write_table(os.path.join(index, table_name), rows, sources)
    info = os.stat(path)
    source = {"path": path, "kind": task["kind"], "size": info.st_size, "mtime": info.st_mtime}
    if task["kind"] == "mbox":
        source.update(start=task["start"], end=task["end"])
    else:
        source.update(files=len(sources))
    return {"name": name, "image": image_name, "table": table_name,
            "image_sha256": hashlib.sha256(image).hexdigest(),
            "table_sha256": file_sha256(os.path.join(index, table_name)),
            "image_bytes": len(image), "messages": count, "sources": [source]}


def number_shards(manifest, entries):
    """Appends entries to the manifest's shards, numbering their messages on."""
    first = manifest["messages"] + 1
    for entry in entries:
        entry["first"] = first
        entry["last"] = first + entry["messages"] - 1
        first = entry["last"] + 1
        manifest["shards"].append(entry)
    manifest["messages"] = first - 1
    if manifest["messages"] > 0x7FFFFFFF:
        raise Failure("the index would hold more messages than 32-bit values can number")


def copy_manifest(manifest):
    return json.loads(json.dumps(manifest))
