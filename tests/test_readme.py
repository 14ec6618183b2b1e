"""The README runs as written: its shell sessions print what it shows, its Python examples run,
and every file they read comes with the repository."""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]
README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"^```(\w*)\n(.*?)^```", README, re.S | re.M)
SESSIONS = [body for _, body in BLOCKS if body.startswith("$ ")]
# Runnable Python: not the signature lines, not the sessions at a prompt.
SCRIPTS = [body for kind, body in BLOCKS if kind == "python" and ") -> " not in body and not body.startswith(">>>")]
PROMPTS = [body for kind, body in BLOCKS if kind == "python" and body.startswith(">>>")]

pytest.importorskip("pyarrow")
pytest.importorskip("polars")
pytest.importorskip("pandas")
pytest.importorskip("duckdb")


@pytest.fixture
def project(tmp_path):
    """A folder that looks like the project's to the examples, so they write into it."""
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    (tmp_path / "bench").symlink_to(ROOT / "bench")
    return tmp_path


def run(command, cwd):
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    return subprocess.run(command, shell=isinstance(command, str), cwd=cwd, env=env, capture_output=True,
                          timeout=120)


def test_every_file_the_examples_read_comes_with_the_repository():
    named = set(re.findall(r"tests/data/[\w.-]+\.px", README))
    assert named and all((ROOT / name).is_file() for name in named), named
    # Other .px names are files the examples make themselves.
    others = set(re.findall(r"[\w.-]+\.px\b", README.replace("tests/data/", ""))) - {Path(n).name for n in named}
    assert others <= {"IN.px", "cut.px", "births.px", "copy.px", "big.px", "FILE.px"}, others


@pytest.mark.parametrize("session", SESSIONS, ids=lambda s: s.split("\n")[0][2:60])
def test_shell_sessions_print_what_the_readme_shows(project, session):
    # A session is `$ command` lines, each followed by what it prints.
    for command, shown in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", session, re.M):
        result = run(command, project)
        printed = (result.stdout + result.stderr).decode("utf-8", "replace")
        assert printed == shown, command


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda s: s.split("\n")[0][:60])
def test_python_examples_run(project, script):
    run("cubeflat --info --json tests/data/*.px > catalogue.jsonl", project)
    (project / "example.py").write_text(script)
    result = run([sys.executable, "example.py"], project)
    assert result.returncode == 0, result.stderr.decode()


@pytest.mark.parametrize("prompt", PROMPTS)
def test_interactive_examples_give_what_they_show(project, monkeypatch, prompt):
    monkeypatch.chdir(project)
    import pxtable
    test = doctest.DocTestParser().get_doctest(prompt, {"pxtable": pxtable}, "README", "README.md", 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


def test_the_benchmark_file_passes_the_check(tmp_path):
    for options in ([], ["--cp1252"], ["--annotated"]):
        path = tmp_path / "gen.px"
        run([sys.executable, str(ROOT / "bench" / "gen_px.py"), "--cells", "30000", *options, str(path)], tmp_path)
        result = run(["cubeflat", "--check", str(path)], tmp_path)
        assert (result.returncode, result.stdout) == (0, b""), options


def test_the_signature_lines_show_every_option():
    stub = (ROOT / "src" / "pxtable.pyi").read_text()
    for function in ("read", "write"):
        body = re.search(rf"^def {function}\((.*?)\) ->", stub, re.S | re.M).group(1)
        options = re.findall(r"^\s*(\w+):", body, re.M)
        shown = re.search(rf"^pxtable\.{function}\((.*?)\) -> ", README, re.S | re.M).group(1)
        names = [part.split("=")[0].strip() for part in shown.split(",")]
        assert [name for name in names if name != "*"] == options, function
