"""The environment the mpirun tests run linreg in: as root, on one machine, quick to fail."""

import os


def mpi_environment(piece_bytes):
    """os.environ with what every run under mpirun here needs; `piece_bytes` small, so that a
    rank of two threads reads its own share in pieces too."""
    env = dict(os.environ)
    env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
    env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    # A run that fails ends when its ranks do, not a second later, when mpirun would kill them.
    env.setdefault("OMPI_MCA_odls_base_sigkill_timeout", "0")
    # Without a terminal, hwloc's probe of X displays for GPUs costs mpirun 5 s a start.
    env.setdefault("HWLOC_COMPONENTS", "-gl,-pci,-linuxio")
    # Open MPI keeps some of its memory to the end, which is not linreg's to free.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    # The ranks share one machine: its memory carries their messages (Open MPI 4's "vader"),
    # not TCP, whose transport also takes Open MPI's own locks in an order ThreadSanitizer
    # reports.
    env.setdefault("OMPI_MCA_btl", "self,vader")
    env["LINREG_TEST_PIECE_BYTES"] = str(piece_bytes)
    return env
