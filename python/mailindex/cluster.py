"""Building shards on a Dask cluster: one task per shard runs the indexing
core on a worker and writes the shard's image and table into the index
folder (storage the workers share with the client); the client numbers the
shards and writes the manifest, so the commit point stays with one process.

    --dask local:N   a LocalCluster of N worker processes, one thread each
    --dask ADDRESS   the scheduler at ADDRESS (tcp://host:8786)
"""
from .folder import Failure, build_shard


def connect(target):
    """(client, cluster or None) for a --dask value."""
    try:
        from distributed import Client, LocalCluster
    except ImportError as err:
        raise Failure("--dask needs Dask's distributed package (%s); Debian: apt-get install "
                      "python3-distributed" % err)
    if target.startswith("local:"):
        try:
            workers = int(target[len("local:"):])
        except ValueError:
            workers = 0
        if workers < 1:
            raise Failure("--dask local:N needs a positive number of workers, not %r" % target)
        # One thread a worker: a task's threads come from its --jobs.  The
        # dashboard on a free port, so that a second cluster on the machine
        # does not warn about the first one's.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        return Client(cluster), cluster
    try:
        return Client(target, timeout=30), None
    except (OSError, IOError) as err:
        raise Failure("cannot reach the Dask scheduler at %s: %s" % (target, err))


def run_shards(client, index, names, tasks, jobs, progress=None):
    """Every shard's entry, in the order of tasks, built on the cluster."""
    from distributed import as_completed
    futures = [client.submit(build_shard, index, name, task, jobs, key="mailindex-%s" % name, pure=False)
               for name, task in zip(names, tasks)]
    position = dict((future.key, i) for i, future in enumerate(futures))
    entries = [None] * len(futures)
    messages = 0
    done = 0
    for future in as_completed(futures):
        entry = future.result()  # a task's Failure is raised here, as it was raised there
        entries[position[future.key]] = entry
        done += 1
        messages += entry["messages"]
        if progress is not None:
            progress.update(done, messages)
    return entries


def build_shards(target, index, names, tasks, jobs, progress=None):
    import os
    client, cluster = connect(target)
    try:
        return run_shards(client, os.path.abspath(index), names, tasks, jobs, progress)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
