"""make bench, the sharded index: a Dask build at 1, 2 and 4 workers, queries
over 16 shards against the merged image, and pravik.merge against packing
the union dict.  The Dask rows need distributed (Debian's python3 has it);
every figure is measured in this run.

    bench_shards.py --data DIR [--runs N]

DIR holds mbox-100000.mbox (make_mailbox.py --messages 100000) or gets it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import pravik
from rows import emit
from mailindex import folder
from mailindex.cli import build_local, Progress
from mailindex.search import Index, Query

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
SHARDS = 16


def median_time(call, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def plan_index(index, mailbox, shard_messages):
    """A fresh index folder and the plan of its shards."""
    shutil.rmtree(index, ignore_errors=True)
    writer = folder.Writer(index, create=True)
    specs, records = folder.plan(index, writer.manifest, [mailbox], shard_messages, folder.indexing_core(),
                                 False)
    return writer, specs, records


def commit(writer, entries, records):
    manifest = writer.manifest
    folder.number_shards(manifest, entries)
    manifest["mailboxes"].update(records)
    writer.commit(manifest)
    writer.close()


def dask_rates(mailbox, work, worker_counts):
    """{workers: seconds} for the Dask build of mailbox in SHARDS shards, the
    cluster started before the clock."""
    from distributed import Client, LocalCluster
    from mailindex import cluster
    messages = len(folder.indexing_core().envelope_offsets(mailbox))
    per_shard = -(-messages // SHARDS)
    seconds = {}
    for workers in worker_counts:
        index = os.path.join(work, "dask-%d" % workers)
        writer, specs, records = plan_index(index, mailbox, per_shard)
        names = [writer.shard_name() for _ in specs]
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as lc, Client(lc) as client:
            client.run(lambda: __import__("mailindex.folder"))  # imports made before the clock
            started = time.perf_counter()
            entries = cluster.run_shards(client, index, names, specs, 1)
            seconds[workers] = time.perf_counter() - started
        commit(writer, entries, records)
        shutil.rmtree(index)
    return messages, seconds


def query_rows(index_path, merged_path, runs):
    shards = Index(index_path)
    merged = Index(merged_path)
    image = merged.shards[0][1]
    counts = sorted(((len(values), key) for key, values in image.items()), reverse=True)
    frequent = [key for _, key in counts[:2]]
    rare = [key for n, key in counts if n == 3][0]
    prefix = "me"
    queries = [("frequent AND frequent", "%s %s" % tuple(frequent), 2.0),
               ("prefix query", prefix + "*", 2.0),
               ("frequent AND rare", "%s %s" % (frequent[0], rare), 4.0)]
    rows = []
    for name, text, goal in queries:
        query = Query(text)
        assert shards.find(query) == merged.find(query), text
        ours = median_time(lambda: shards.find(query), runs)
        theirs = median_time(lambda: merged.find(query), runs)
        rows.append((name, text, ours, theirs, goal, len(merged.find(query))))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    data = os.path.abspath(args.data)
    work = os.path.join(data, "shards")
    os.makedirs(work, exist_ok=True)
    base = os.path.join(data, "mbox-100000.mbox")
    if not os.path.exists(base):
        subprocess.check_call([sys.executable, os.path.join(ROOT, "examples", "make_mailbox.py"),
                               "--messages", "100000", base + ".part"])
        os.rename(base + ".part", base)
    big = os.path.join(data, "mbox-1000000.mbox")
    if not os.path.exists(big) or os.path.getmtime(big) < os.path.getmtime(base):
        with open(big + ".part", "wb") as out:
            for _ in range(10):
                with open(base, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 24)
        os.rename(big + ".part", big)

    # 16 shards of the 100,000 messages, and their merge.
    index = os.path.join(work, "index-16")
    writer, specs, records = plan_index(index, base, -(-100000 // SHARDS))
    started = time.perf_counter()
    entries = build_local(writer, specs, 1, Progress("build", len(specs)))
    local_seconds = time.perf_counter() - started
    commit(writer, entries, records)
    merged = os.path.join(work, "index-merged")
    shutil.rmtree(merged, ignore_errors=True)
    shutil.copytree(index, merged)
    subprocess.check_call([sys.executable, "-m", "mailindex", "merge", merged], stdout=subprocess.DEVNULL)

    manifest = folder.read_manifest(index)
    images = [pravik.Image.open(os.path.join(index, s["image"])) for s in manifest["shards"]]
    offsets = [s["first"] - 1 for s in manifest["shards"]]
    union = {}
    for img, offset in zip(images, offsets):
        for key, values in img.items():
            union.setdefault(key, []).extend(v + offset for v in values)
    union = dict((key, tuple(values)) for key, values in union.items())
    merged_image = pravik.merge(images, offsets)
    assert merged_image == pravik.Pravik(union).pack()
    merge_seconds = median_time(lambda: pravik.merge(images, offsets), args.runs)
    pack_seconds = median_time(lambda: pravik.Pravik(union).pack(), args.runs)

    rows = query_rows(index, merged, max(args.runs, 20))
    query_per_shard = [ours / SHARDS for _, _, ours, _, _, _ in rows]

    try:
        import distributed  # noqa: F401
        missing = None
    except ImportError as err:
        missing = "%s (Debian: python3-distributed, under /usr/bin/python3)" % err
    if missing is None:
        messages, dask_seconds = dask_rates(big, work, (1, 2, 4))

    print("[sharded index, Python %s, %d CPUs: %s]" % (sys.version.split()[0], os.cpu_count(),
                                                       "median of %d runs where repeated" % args.runs))
    print("%-48s %14s %12s" % ("", "ours", "alternative"))
    print("%-48s %11.2f s %12s  %d messages/s" % ("build, 100,000 messages, 16 shards, one process",
                                                 local_seconds, "", 100000 / local_seconds))
    if missing is not None:
        print("%-48s not run: %s" % ("Dask build, 1,000,000 messages, 16 shards", missing))
    for workers, seconds in sorted(dask_seconds.items() if missing is None else ()):
        print("%-48s %11.2f s %12s  %d messages/s, %d per worker" % (
            "Dask build, %s messages, 16 shards, %d worker%s" % (format(messages, ","), workers,
                                                                 "s" if workers > 1 else ""),
            seconds, "", messages / seconds, messages / seconds / workers))
    for name, text, ours, theirs, goal, hits in rows:
        print("%-48s %9.0f µs %9.0f µs  %.2f× the merged image (%r, %d hits)" % (
            "16 shards: " + name, ours * 1e6, theirs * 1e6, ours / theirs, text, hits))
    print("%-48s %9.0f ms %9.0f ms  %.2f× Pravik(d).pack() on the union (%d keys)" % (
        "pravik.merge of 16 shards (100,000 messages)", merge_seconds * 1e3, pack_seconds * 1e3,
        merge_seconds / pack_seconds, len(union)))
    print("%-48s %11.0f %12s" % ("merge rate, messages per second", 100000 / merge_seconds, ""))
    for (name, _, _, _, _, _), cost in zip(rows, query_per_shard):
        print("%-48s %9.0f µs" % ("query cost per shard of 6,250: " + name, cost * 1e6))
    merged_manifest = folder.read_manifest(merged)
    print("%-48s %11.1f %12s" % ("image bytes per message, merged", merged_manifest["shards"][0]["image_bytes"]
                                 / 100000.0, ""))
    print("%-48s %11.1f %12s" % ("table bytes per message", sum(
        os.path.getsize(os.path.join(index, s["table"])) for s in manifest["shards"]) / 100000.0, ""))
    print()
    print("[goals]")
    emit_rows(local_seconds, dask_seconds if missing is None else {}, messages if missing is None else None, rows,
              merge_seconds, pack_seconds)
    if missing is None:
        speedup = dask_seconds[1] / dask_seconds[4]
        print("%-66s %-28s %s" % ("Dask, 1,000,000 messages, 4 workers >= 3x one worker", "%.2fx" % speedup,
                                  "met" if speedup >= 3 else "NOT met"))
    else:
        print("%-66s %-28s %s" % ("Dask, 1,000,000 messages, 4 workers >= 3x one worker", "distributed missing",
                                  "not measured"))
    for name, text, ours, theirs, goal, hits in rows:
        ratio = ours / theirs
        print("%-66s %-28s %s" % ("16 shards: %s within %gx of the merged image" % (name, goal),
                                  "%.2fx" % ratio, "met" if ratio <= goal else "NOT met"))
    ratio = merge_seconds / pack_seconds
    print("%-66s %-28s %s" % ("pravik.merge of 16 shards <= 1.5x Pravik(d).pack() on the union",
                              "%.2fx" % ratio, "met" if ratio <= 1.5 else "NOT met"))


def emit_rows(local_seconds, dask_seconds, messages, queries, merge_seconds, pack_seconds):
    """The table's figures for the bench's JSON (rows.py)."""
    emit("main job", "build, 16 shards, one process", "100,000 msgs", 100000 / local_seconds, "", None,
              "msgs/s")
    if messages is not None:
        one = messages / dask_seconds[1]
        for workers, seconds in sorted(dask_seconds.items()):
            emit("main job", "Dask build, 16 shards, %d workers" % workers, "%s msgs" % format(messages, ","),
                      messages / seconds, "the same, 1 worker", one if workers > 1 else None, "msgs/s")
    for name, text, ours, theirs, goal, hits in queries:
        emit("queries", "16 shards: %s" % name, "100,000 msgs", ours * 1e6, "the one merged image",
                  theirs * 1e6, "us")
    emit("trie", "pravik.merge of 16 shards", "100,000 msgs", merge_seconds, "Pravik(d).pack() on the union",
              pack_seconds, "s")


if __name__ == "__main__":
    main()
