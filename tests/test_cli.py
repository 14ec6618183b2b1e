"""The installed `cubeflat` command, run as a user would run it."""

import fcntl
import importlib.metadata
import os
import resource
import shutil
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import cubeflat
from conftest import CSV, DATA_NOT_FOUND, FLAGS, PX, give_away, holds_file_in, unprivileged

CORPUS = Path(__file__).parents[1] / ".." / "shared" / "corpus"
CORPUS_FILES = sorted(CORPUS.glob("*.px")) if CORPUS.is_dir() else []

# The command installed with this interpreter's package comes first, not one elsewhere on PATH.
_beside = Path(sys.executable).parent / "cubeflat"
CLI = str(_beside) if _beside.is_file() else shutil.which("cubeflat")

pytestmark = pytest.mark.skipif(CLI is None, reason="cubeflat command not installed")

FLAG_ARGS = {
    (False, True): [],
    (True, True): ["--codes"],
    (False, False): ["--no-labels"],
    (True, False): ["--codes", "--no-labels"],
}


def run(*args, stdin=b"", stdout=subprocess.PIPE):
    return subprocess.run([CLI, *args], input=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=60)


@pytest.fixture
def px_file(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(PX)
    return path


# (arguments with IN for the input file and OUT for the output file, whether stdin carries PX)
ROUTES = [
    (["IN", "OUT"], False),
    (["IN"], False),
    (["IN", "-"], False),
    (["-"], True),
    (["-", "-"], True),
    (["-", "OUT"], True),
]


@pytest.mark.parametrize("flags", FLAGS)
@pytest.mark.parametrize("args, from_stdin", ROUTES)
def test_every_route_writes_the_module_output_and_prints_nothing_else(tmp_path, px_file, args, from_stdin, flags):
    out = tmp_path / "out.csv"
    argv = [{"IN": str(px_file), "OUT": str(out)}.get(a, a) for a in args]
    result = run(*FLAG_ARGS[flags], *argv, stdin=PX if from_stdin else b"")
    assert (result.returncode, result.stderr) == (0, b"")
    written = out.read_bytes() if "OUT" in args else result.stdout
    assert written == CSV[flags]
    if "OUT" in args:
        assert result.stdout == b""


def test_options_may_follow_the_paths_and_double_dash_ends_them(tmp_path, px_file):
    dashed = tmp_path / "-x.px"
    dashed.write_bytes(PX)
    assert run(str(px_file), "--codes").stdout == CSV[(True, True)]
    assert run("--no-labels", "--", str(dashed)).stdout == CSV[(False, False)]


@pytest.mark.skipif(not CORPUS_FILES, reason="corpus not found")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda p: p.name)
def test_standard_input_and_output_pass_real_files_through_unchanged(tmp_path, path):
    # The largest files span more than one read of standard input.
    expected = tmp_path / "expected.csv"
    cubeflat.convert(str(path), str(expected), True, True)
    result = run("--codes", "-", stdin=path.read_bytes())
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == expected.read_bytes()


def test_help_explains_usage_with_an_example():
    result = run("--help")
    assert (result.returncode, result.stderr) == (0, b"")
    text = result.stdout.decode()
    assert text.startswith("Usage: cubeflat [--codes] [--no-labels] ")
    assert all(option in text for option in ("--utf8", "--encoding", "--language", "--info"))
    assert "Example: cubeflat " in text
    assert len(text.splitlines()) <= 10


def test_version_is_the_package_version():
    result = run("--version")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode() == f"cubeflat {importlib.metadata.version('cubeflat')}\n"


@pytest.mark.parametrize(
    "args, problem",
    [
        ([], "missing INPUT"),
        (["--bogus", "in.px"], "unknown option '--bogus'"),
        (["-c", "in.px"], "unknown option '-c'"),
        (["a.px", "b.csv", "c.csv"], "too many arguments"),
        (["--threads"], "option '--threads' needs a value"),
        *[(["--threads", n, "in.px"], f"invalid thread count '{n}'") for n in ("0", "-1", "+2", " 2", "2x")],
    ],
)
def test_usage_errors_exit_2_with_one_line_and_a_hint(args, problem):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.decode() == f"cubeflat: {problem} (see 'cubeflat --help')\n"


def test_failed_conversions_exit_1_with_the_path_and_the_message(tmp_path, px_file):
    missing = tmp_path / "missing.px"
    not_px = tmp_path / "notes.txt"
    not_px.write_bytes(b"hello\n")
    no_dir = tmp_path / "no" / "out.csv"
    loop = tmp_path / "loop.csv"
    loop.symlink_to(loop.name)
    cases = [
        ([missing], b"", f"{missing}: Failed to open input file: No such file or directory"),
        ([tmp_path], b"", f"{tmp_path}: Failed to open input file: Is a directory"),
        ([missing, tmp_path / "out.csv"], b"", f"{missing}: Failed to open input file: No such file or directory"),
        ([tmp_path, "-"], b"", f"{tmp_path}: Failed to open input file: Is a directory"),
        ([not_px], b"", f"{not_px}: {DATA_NOT_FOUND}"),
        (["-"], PX.decode().encode("utf-16"), "standard input: UTF-16 files are not supported; convert the file to UTF-8"),
        (["-"], b"hello\n", f"standard input: {DATA_NOT_FOUND}"),
        ([px_file, no_dir], b"", f"{no_dir}: Failed to open output file: No such file or directory"),
        (["-", no_dir], PX, f"{no_dir}: Failed to open output file: No such file or directory"),
        ([px_file, loop], b"", f"{loop}: Failed to open output file: Too many levels of symbolic links"),
        # Descriptors not open, or open for reading only, are not written.
        ([px_file, "/dev/fd/9"], b"", "/dev/fd/9: Failed to open output file: Bad file descriptor"),
        ([px_file, "/dev/stdin"], b"", "/dev/stdin: Failed to open output file: Bad file descriptor"),
        ([px_file, px_file], b"", f"{px_file}: Input and output paths refer to the same file"),
        ([px_file, "/dev/full"], b"", "/dev/full: Failed to write output file"),
        (["-", "/dev/full"], PX, "/dev/full: Failed to write output file"),
    ]
    for args, stdin, message in cases:
        result = run(*map(str, args), stdin=stdin)
        assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", f"cubeflat: {message}\n")
    assert px_file.read_bytes() == PX
    assert loop.readlink() == Path(loop.name)


@pytest.mark.parametrize("args", [["IN"], ["-"]])
def test_a_full_standard_output_is_a_failure(px_file, args):
    with open("/dev/full", "wb") as full:
        result = run(*[str(px_file) if a == "IN" else a for a in args], stdin=PX, stdout=full)
    assert result.returncode == 1
    assert result.stderr.decode() == "cubeflat: standard output: Failed to write output file\n"


@pytest.mark.parametrize(
    "redirect, message",
    [
        (">/dev/full", "cubeflat: standard output: Failed to write output file\n"),
        (">&-", "cubeflat: standard output is closed\n"),
    ],
    ids=["full", "closed"],
)
@pytest.mark.parametrize("args", [["--help"], ["--version"], ["--info", "IN"]], ids=lambda a: a[0])
def test_printing_into_a_full_or_closed_standard_output_fails(px_file, args, redirect, message):
    argv = [str(px_file) if a == "IN" else a for a in args]
    shell = ["sh", "-c", f'exec "$@" {redirect}', "sh", CLI, *argv]
    result = subprocess.run(shell, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr.decode()) == (1, message)


def test_appending_to_the_input_is_refused(px_file):
    # A shell's `cubeflat in.px >> in.px` would otherwise read its own output forever.
    with open(px_file, "ab") as same:
        result = run(str(px_file), stdout=same)
    assert result.returncode == 1
    assert result.stderr.decode() == f"cubeflat: {px_file}: Input and output paths refer to the same file\n"
    assert px_file.read_bytes() == PX


@pytest.fixture
def big_px(tmp_path):
    # Megabytes of CSV, far beyond what a pipe holds.
    rows, cols = 2000, 100
    path = tmp_path / "big.px"
    path.write_bytes(
        b'STUB="row";\nHEADING="col";\n'
        + b'VALUES("row")=' + b",".join(b'"r%d"' % i for i in range(rows)) + b";\n"
        + b'VALUES("col")=' + b",".join(b'"c%d"' % i for i in range(cols)) + b";\n"
        + b"DATA=\n" + b"".join(b"1 " * cols + b"\n" for _ in range(rows)) + b";\n"
    )
    return path


@pytest.mark.parametrize("threads", ["1", "2", "99999999999999999999"])
@pytest.mark.parametrize("data, message", [
    (b"", None), (b"1 2", "data holds 2 values beyond the 200000 cells"),
], ids=["full", "long"])
def test_every_thread_count_writes_the_bytes_of_standard_output(tmp_path, big_px, threads, data, message):
    big_px.write_bytes(big_px.read_bytes()[:-2] + data + b";\n")
    out = tmp_path / "out.csv"
    out.write_bytes(b"old\n")
    expected = run(str(big_px))
    result = run("--threads", threads, str(big_px), str(out))
    assert result.returncode == expected.returncode == (1 if message else 0)
    assert result.stderr == expected.stderr.replace(b"standard output", str(out).encode())
    assert out.read_bytes() == (b"old\n" if message else expected.stdout)


@pytest.mark.parametrize(
    "sigpipe_default, returncode",
    [(True, -signal.SIGPIPE), (False, 1)],
    ids=["sigpipe", "epipe"],
)
def test_a_reader_that_stops_early_ends_it_quietly(big_px, sigpipe_default, returncode):
    # Python itself ignores SIGPIPE; without restoring it the command sees EPIPE instead.
    proc = subprocess.Popen(
        [CLI, str(big_px)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, restore_signals=sigpipe_default
    )
    assert proc.stdout.read(10) == b"row,col,va"
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert (proc.wait(timeout=60), stderr) == (returncode, b"")


@pytest.mark.parametrize(
    "redirect, args, returncode, message",
    [
        (">&-", ["IN"], 1, "cubeflat: standard output is closed\n"),
        (">&-", ["IN", "-"], 1, "cubeflat: standard output is closed\n"),
        ("<&-", ["-", "OUT"], 1, "cubeflat: standard input is closed\n"),
        (">&-", ["IN", "OUT"], 0, ""),
        ("<&-", ["IN", "OUT"], 0, ""),
    ],
)
def test_closed_standard_streams(tmp_path, px_file, redirect, args, returncode, message):
    out = tmp_path / "out.csv"
    argv = [{"IN": str(px_file), "OUT": str(out)}.get(a, a) for a in args]
    shell = ["sh", "-c", f'exec "$@" {redirect}', "sh", CLI, *argv]
    result = subprocess.run(shell, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr.decode()) == (returncode, message)
    assert px_file.read_bytes() == PX
    if returncode == 0:
        assert out.read_bytes() == CSV[False, True]


def test_closed_standard_error_keeps_messages_out_of_the_output(tmp_path):
    out = tmp_path / "out.csv"
    result = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh", CLI, "-", str(out)], input=b"hello\n", timeout=60)
    assert result.returncode == 1
    assert not out.exists() or b"cubeflat" not in out.read_bytes()


@pytest.mark.parametrize("existing", [True, False], ids=["existing output", "no output"])
@pytest.mark.parametrize("from_stdin", [False, True], ids=["path", "stdin"])
def test_a_failed_conversion_leaves_the_output_as_it_was(tmp_path, existing, from_stdin):
    # The arguments swapped: the CSV file is read as PX and the PX file is the output.
    src, dst = tmp_path / "table.csv", tmp_path / "table.px"
    src.write_bytes(CSV[False, True])
    if existing:
        dst.write_bytes(PX)
    result = run("-" if from_stdin else str(src), str(dst), stdin=src.read_bytes())
    where = "standard input" if from_stdin else str(src)
    assert (result.returncode, result.stderr.decode()) == (1, f"cubeflat: {where}: {DATA_NOT_FOUND}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["table.csv", "table.px"] if existing else ["table.csv"]
    if existing:
        assert dst.read_bytes() == PX


def as_a_foreground_job():
    """No core dump, and the default action for every stopping signal: a job started in the
    background of a shell (as CI may run the tests) inherits SIGINT and SIGQUIT ignored, and the
    command line keeps a signal its parent ignores."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for sig in STOPPING_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)


def wait_for_output_file(pid, folder, fifo):
    """Waits until process `pid` has opened its temporary output file in `folder`: a named
    one, or an unnamed one (O_TMPFILE) that only its descriptors show."""
    deadline = time.monotonic() + 30
    while not holds_file_in(pid, folder, fifo) and time.monotonic() < deadline:
        time.sleep(0.01)


STOPPING_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGPIPE, signal.SIGHUP, signal.SIGQUIT]


def wait_until_read(pipe):
    """Waits until the reader of `pipe` has taken every byte written to it."""
    deadline = time.monotonic() + 30
    unread = bytearray(4)
    while time.monotonic() < deadline:
        fcntl.ioctl(pipe, termios.FIONREAD, unread)
        if not any(unread):
            return
        time.sleep(0.01)


# Part of the header; or megabytes of data of a larger cube, which the threads that format
# the rows have started on.
BLOCKED_IN = {
    "header": (PX[:40], []),
    "data": (b'STUB="row";\nHEADING="col";\nVALUES("row")=' + b",".join(b'"r%d"' % i for i in range(2000))
             + b';\nVALUES("col")=' + b",".join(b'"c%d"' % i for i in range(1000)) + b";\nDATA=\n"
             + b"1 2 3 4 5 6 7 8\n" * 200_000, ["--threads", "3"]),
}


@pytest.mark.parametrize("sig", STOPPING_SIGNALS, ids=lambda s: s.name)
@pytest.mark.parametrize("from_stdin", [False, True], ids=["fifo path", "stdin"])
@pytest.mark.parametrize("blocked_in", BLOCKED_IN)
def test_a_signal_during_a_blocked_read_removes_the_temporary_file(tmp_path, sig, from_stdin, blocked_in):
    fifo, dst = tmp_path / "in.fifo", tmp_path / "out.csv"
    os.mkfifo(fifo)
    dst.write_bytes(b"old\n")
    given, options = BLOCKED_IN[blocked_in]
    with open(os.open(fifo, os.O_RDWR), "wb") as writer:
        with open(fifo, "rb") if from_stdin else open(os.devnull, "rb") as stdin:
            proc = subprocess.Popen(
                [CLI, *options, "-" if from_stdin else str(fifo), str(dst)],
                stdin=stdin,
                stderr=subprocess.PIPE,
                preexec_fn=as_a_foreground_job,
            )
            writer.write(given)  # then nothing more: the reader blocks
            writer.flush()
            wait_for_output_file(proc.pid, tmp_path, fifo)
            wait_until_read(writer)
            proc.send_signal(sig)
            stderr = proc.communicate(timeout=60)[1]
    assert (proc.returncode, stderr) == (-sig, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fifo", "out.csv"]
    assert dst.read_bytes() == b"old\n"


@pytest.mark.parametrize("finish", [False, True], ids=["stopped", "finished"])
def test_renaming_the_output_folder_during_a_run_leaves_no_temporary_file(tmp_path, finish):
    fifo, folder, moved = tmp_path / "in.fifo", tmp_path / "out", tmp_path / "moved"
    os.mkfifo(fifo)
    folder.mkdir()
    (folder / "out.csv").write_bytes(b"old\n")
    with open(os.open(fifo, os.O_RDWR), "wb") as writer:
        writer.write(PX[:40])
        writer.flush()
        proc = subprocess.Popen([CLI, str(fifo), str(folder / "out.csv")], stderr=subprocess.PIPE)
        wait_for_output_file(proc.pid, folder, fifo)
        folder.rename(moved)
        if finish:
            writer.write(PX[40:])
            writer.close()
        else:
            proc.send_signal(signal.SIGTERM)
        stderr = proc.communicate(timeout=60)[1]
    assert (proc.returncode, stderr) == (0 if finish else -signal.SIGTERM, b"")
    assert [p.name for p in moved.iterdir()] == ["out.csv"]
    assert (moved / "out.csv").read_bytes() == (CSV[False, True] if finish else b"old\n")


# (descriptor the shell redirects, how: > or >>, output path naming that descriptor)
DESCRIPTOR_PATHS = [
    (1, ">", "/dev/stdout"),
    (1, ">", "/dev/fd/1"),
    (1, ">", "/proc/self/fd/1"),
    (1, ">", "/proc/$$/fd/1"),  # the shell's own: another process's descriptor
    (1, ">", "LINK"),  # a symbolic link to /dev/stdout
    (1, ">>", "/dev/fd/1"),
    (2, ">", "/dev/stderr"),
]


@pytest.mark.parametrize("fd, redirect, output", DESCRIPTOR_PATHS)
@pytest.mark.parametrize("from_stdin", [False, True], ids=["path", "stdin"])
def test_a_descriptor_path_is_written_at_the_descriptors_offset(tmp_path, px_file, fd, redirect, output, from_stdin):
    out, link = tmp_path / "all.csv", tmp_path / "link"
    link.symlink_to("/dev/stdout")
    out.write_bytes(b"X\n")
    convert = f'"$0" - {output} < "$1"' if from_stdin else f'"$0" "$1" {output}'
    script = f'{{ echo A >&{fd}; {convert}; echo B >&{fd}; }} {fd}{redirect} "$2"'.replace("LINK", str(link))
    result = subprocess.run(["sh", "-c", script, CLI, px_file, out], capture_output=True, timeout=60)
    assert (result.returncode, result.stderr if fd == 1 else b"") == (0, b"")
    start = b"X\n" if redirect == ">>" else b""
    assert out.read_bytes() == start + b"A\n" + CSV[False, True] + b"B\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["all.csv", "in.px", "link"]


@pytest.mark.parametrize("locked", ["folder", "output", "nothing"])
def test_an_output_the_user_may_not_write_is_refused(unprivileged_dir, locked):
    # A folder that takes no new file, or an output without write permission; with neither,
    # the output is replaced.
    src, folder = unprivileged_dir / "in.px", unprivileged_dir / "sub"
    dst = folder / "out.csv"
    src.write_bytes(PX)
    folder.mkdir()
    dst.write_bytes(b"old\n")
    give_away(unprivileged_dir, src, folder, dst)
    dst.chmod(0o444 if locked == "output" else 0o666)
    folder.chmod(0o555 if locked == "folder" else 0o755)
    result = subprocess.run(unprivileged([CLI, str(src), str(dst)]), capture_output=True, timeout=60)
    message = f"cubeflat: {dst}: Failed to open output file: Permission denied\n"
    if locked == "nothing":
        assert (result.returncode, result.stderr, dst.read_bytes()) == (0, b"", CSV[False, True])
    else:
        assert (result.returncode, result.stderr.decode(), dst.read_bytes()) == (1, message, b"old\n")
    assert [p.name for p in folder.iterdir()] == ["out.csv"]


@pytest.mark.parametrize(
    "data, message",
    [
        (b"1 2\n3", "data ends after 3 of 4 cells"),
        (b"1 2\n3 4 5 6", "data holds 2 values beyond the 4 cells"),
    ],
)
@pytest.mark.parametrize("from_stdin", [False, True], ids=["path", "stdin"])
def test_data_that_does_not_fill_the_cube_fails_the_command_only(tmp_path, data, message, from_stdin):
    src, dst = tmp_path / "in.px", tmp_path / "out.csv"
    src.write_bytes(PX[: PX.index(b"DATA=\n") + 6] + data)
    result = run("-" if from_stdin else str(src), str(dst), stdin=src.read_bytes())
    where = "standard input" if from_stdin else str(src)
    assert (result.returncode, result.stderr.decode()) == (1, f"cubeflat: {where}: {message}\n")
    assert not dst.exists()
    # To standard output the rows the data holds are written all the same.
    assert run(str(src)).stdout.startswith(b"region,sex,value\nNorth,Men,1\n")
    cubeflat.convert(str(src), str(dst))
    assert dst.read_bytes().startswith(b"region,sex,value\nNorth,Men,1\n")


@pytest.mark.skipif(not CORPUS_FILES, reason="corpus not found")
def test_a_download_cut_short_is_reported_with_its_counts(tmp_path):
    full = CORPUS / "statfi_12c1_perheet_large.px"
    cut = tmp_path / "cut.px"
    cut.write_bytes(full.read_bytes()[: full.stat().st_size * 6 // 10])
    result = run(str(cut), str(tmp_path / "out.csv"))
    message = f"cubeflat: {cut}: data ends after 86260 of 149872 cells\n"
    assert (result.returncode, result.stderr.decode()) == (1, message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.px"]
