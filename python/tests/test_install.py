"""The package installed as the README says, offline, into a scratch venv, and the README's
example run with it."""

import os
import re
import shutil
import subprocess
import sys

from conftest import SAMPLE, SOURCE_DIR


def run(command, cwd, env):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{command}\n{result.stdout}{result.stderr}"
    return result.stdout


def readme_python_example():
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Python") :]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_pip_installs_the_package_and_the_readme_example_runs(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(
        SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("tests", "__pycache__")
    )
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], tmp_path, env)
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation", str(source)],
        tmp_path, env)

    work = tmp_path / "work"
    (work / "pictures").mkdir(parents=True)
    for name in ("ONE.MAP", "TWO.MAP"):
        shutil.copyfile(SAMPLE, work / "pictures" / name)
    run([python, "-c", readme_python_example()], work, env)
    check = (
        "import mapkit, mapkit.pillow, sys\n"
        "from PIL import Image\n"
        "assert mapkit.__file__.startswith(sys.prefix), mapkit.__file__\n"
        "pixels = mapkit.decode(open(sys.argv[1], 'rb').read()).pixels\n"
        "for name in ('ONE.png', 'TWO.png'):\n"
        "    assert Image.open('pictures/' + name).tobytes() == pixels, name\n"
    )
    run([python, "-c", check, str(SAMPLE)], work, env)
