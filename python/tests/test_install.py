"""The package installed offline into a scratch venv with the README's own commands, and the
README's example run with it."""

import os
import re
import shutil
import subprocess
import sys

from conftest import SAMPLE, SOURCE_DIR


def offline_environment(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(
        PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", PIP_NO_CACHE_DIR="1"
    )
    env.update(extra)
    return env


def run(command, cwd, env):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{command}\n{result.stdout}{result.stderr}"
    return result.stdout


def readme_python_section():
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    start = readme.index("## Python")
    return readme[start : readme.index("\n## ", start + 1)]


def readme_install_commands(section):
    """The indented command block, less the apt-get line (the packages are here already)."""
    block = re.search(r"\n\n((?:    \S.*\n)+)", section).group(1)
    commands = [line.strip() for line in block.splitlines()]
    assert any("pip install --no-build-isolation ./python" in line for line in commands), block
    return [line for line in commands if not line.startswith("apt-get ")]


def readme_example(section):
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_installs_the_package_and_its_example_runs(tmp_path):
    section = readme_python_section()
    shutil.copytree(
        SOURCE_DIR / "python",
        tmp_path / "python",
        ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"),
    )
    # The commands name their interpreter: a `python3` first on PATH that is not Debian's
    # (here one that fails) changes nothing. pip may not reach any index, so the install is
    # shown to need none.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text("#!/bin/sh\necho 'not the README python' >&2\nexit 1\n")
    (bin_dir / "python3").chmod(0o755)
    env = offline_environment(PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    for command in readme_install_commands(section):
        run(["bash", "-euc", command], tmp_path, env)

    (tmp_path / "pictures").mkdir()
    for name in ("ONE.MAP", "TWO.MAP"):
        shutil.copyfile(SAMPLE, tmp_path / "pictures" / name)
    python = str(tmp_path / "venv" / "bin" / "python")
    run([python, "-c", readme_example(section)], tmp_path, env)
    check = (
        "import mapkit, mapkit.pillow, sys\n"
        "from PIL import Image\n"
        "assert mapkit.__file__.startswith(sys.prefix), mapkit.__file__\n"
        "pixels = mapkit.decode(open(sys.argv[1], 'rb').read()).pixels\n"
        "for name in ('ONE.png', 'TWO.png'):\n"
        "    assert Image.open('pictures/' + name).tobytes() == pixels, name\n"
    )
    run([python, "-c", check, str(SAMPLE)], tmp_path, env)


def other_python():
    """A Python on PATH that is not the one under test (pyenv's, say), else this one."""
    found = shutil.which("python3")
    if found and os.path.realpath(found) != os.path.realpath(sys.executable):
        probe = subprocess.run([found, "-c", "import sys; print(sys.prefix)"],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            return found
    return sys.executable


def test_the_wheel_and_sdist_build_offline_and_the_wheel_installs_into_another_python(tmp_path):
    shutil.copytree(
        SOURCE_DIR / "python",
        tmp_path / "python",
        ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build", "dist"),
    )
    env = offline_environment()
    run([sys.executable, "-m", "build", "--no-isolation", "--outdir", "dist", "python"], tmp_path, env)
    version = re.search(
        r'__version__ = "(.*)"', (SOURCE_DIR / "python/mapkit/__init__.py").read_text()
    ).group(1)
    built = sorted(path.name for path in (tmp_path / "dist").iterdir())
    assert built == [f"mapkit-{version}-py3-none-any.whl", f"mapkit-{version}.tar.gz"]

    # A plain venv of another interpreter: no setuptools, wheel or Pillow needed to install
    # and decode; the library is found through MAPKIT_LIBRARY, as the tests give it.
    run([other_python(), "-m", "venv", "venv"], tmp_path, env)
    python = str(tmp_path / "venv" / "bin" / "python")
    run([python, "-m", "pip", "install", f"dist/mapkit-{version}-py3-none-any.whl"], tmp_path, env)
    check = (
        "import mapkit, sys\n"
        "assert mapkit.__file__.startswith(sys.prefix), mapkit.__file__\n"
        "assert mapkit.__version__ == sys.argv[2], mapkit.__version__\n"
        "picture = mapkit.decode(open(sys.argv[1], 'rb').read())\n"
        "assert (picture.width, picture.height) == (320, 200)\n"
    )
    run([python, "-c", check, str(SAMPLE), version], tmp_path, env)
