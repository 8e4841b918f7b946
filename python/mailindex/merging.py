"""merge: consecutive shards combined into one as far as the image format's
caps allow.  A group that would pass them is split in two and each half
tried again, so what merges is as large as the caps let it be."""
import os
import sqlite3

from . import folder


def merge_tables(paths, counts, target):
    """One message table from the tables at paths, in order, renumbered on."""
    temp = folder.temp_name(target)
    if os.path.exists(temp):
        os.unlink(temp)
    db = sqlite3.connect(temp)
    try:
        db.execute("PRAGMA journal_mode=OFF")
        db.execute("PRAGMA synchronous=OFF")
        for statement in folder.TABLE_SCHEMA:
            db.execute(statement)
        numbers = 0
        sources = 0
        for path, count in zip(paths, counts):
            db.execute("ATTACH DATABASE ? AS part", ("file:%s?mode=ro" % path,))
            db.execute("INSERT INTO sources SELECT id + ?, path FROM part.sources", (sources,))
            db.execute("INSERT INTO messages SELECT number + ?, source + ?, offset, length,"
                       " message_id, date, sender, subject FROM part.messages ORDER BY number",
                       (numbers, sources))
            sources += db.execute("SELECT count(*) FROM part.sources").fetchone()[0]
            db.commit()
            db.execute("DETACH DATABASE part")
            numbers += count
        db.commit()
    finally:
        db.close()
    folder.commit_written(temp, target)


def merge_group(writer, group, name):
    """The merged shard's entry, its files written; None and the reason where
    a key would pass the format's caps."""
    import pravik
    images = [pravik.Image.open(writer.path(s["image"])) for s in group]
    offsets = [s["first"] - group[0]["first"] for s in group]
    image_name = name + ".pravik"
    try:
        pravik.merge(images, offsets, writer.path(image_name))
    except pravik.Error as err:
        return None, str(err)
    del images
    folder.kill_point("merge-image")
    table_name = name + ".sqlite"
    merge_tables([writer.path(s["table"]) for s in group], [s["messages"] for s in group],
                 writer.path(table_name))
    sources = []
    for s in group:
        for source in s["sources"]:
            last = sources[-1] if sources else None
            if (last is not None and source["kind"] == "mbox" and last["kind"] == "mbox"
                    and last["path"] == source["path"] and last["end"] == source["start"]):
                # One mbox's consecutive byte ranges are one range.
                sources[-1] = dict(source, start=last["start"])
            elif (last is not None and source["kind"] == last["kind"] == "files"
                  and last["path"] == source["path"]):
                sources[-1] = dict(source, files=last["files"] + source["files"])
            else:
                sources.append(source)
    return {"name": name, "image": image_name, "table": table_name,
            "image_sha256": folder.file_sha256(writer.path(image_name)),
            "table_sha256": folder.file_sha256(writer.path(table_name)),
            "image_bytes": os.path.getsize(writer.path(image_name)),
            "messages": sum(s["messages"] for s in group),
            "first": group[0]["first"], "last": group[-1]["last"], "sources": sources}, None


def merge_index(writer, progress):
    """(new manifest, retired shards, reasons some groups stayed apart)."""
    manifest = folder.copy_manifest(writer.manifest)
    writer.manifest = manifest
    shards = manifest["shards"]
    result = []
    retired = []
    refusals = []
    done = [0]

    def solve(group):
        if len(group) == 1:
            result.append(group[0])
        else:
            entry, refusal = merge_group(writer, group, writer.shard_name())
            if entry is None:
                refusals.append(refusal)
                half = len(group) // 2
                solve(group[:half])
                solve(group[half:])
                return
            result.append(entry)
            retired.extend(group)
        done[0] += len(group)
        progress.update(done[0], sum(s["messages"] for s in result))

    if len(shards) > 1:
        solve(shards)
    else:
        result = shards
    progress.clear()
    manifest["shards"] = result
    return manifest, retired, refusals
