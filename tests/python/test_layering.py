"""The package's modules: one concept each, imported at module level only, without a cycle.

The static half reads every module's import statements; the dynamic half loads each module alone
in a fresh interpreter, below a bare `quorlin` package whose __init__ has not run, so that a module
that works only because __init__ imported its dependencies first, in a lucky order, fails here.
"""

import ast
import pathlib

import pytest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python" / "quorlin"
MODULES = sorted(path.stem for path in PACKAGE_DIR.glob("*.py") if path.stem != "__init__")

# The task machinery, lowest first: each module may import only the ones before it.
TASK_LAYERS = ["_state", "_checks", "_cancel_scopes", "_slots", "_parking_lot", "_tasks", "_task_groups"]



def _tree(module):
    return ast.parse((PACKAGE_DIR / f"{module}.py").read_text(), filename=f"{module}.py")


def _package_imports(nodes):
    """The package's modules named by the import statements among `nodes`."""
    found = set()
    for node in nodes:
        if isinstance(node, ast.ImportFrom) and node.module is not None:
            if node.module == "quorlin":
                found.update(alias.name for alias in node.names)
            elif node.module.startswith("quorlin."):
                found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(alias.name.split(".")[1] for alias in node.names if alias.name.startswith("quorlin."))
    return found & set(MODULES)


def _module_level_graph():
    return {module: _package_imports(_tree(module).body) for module in MODULES}


def _nested_imports(module):
    tree = _tree(module)
    top = set(map(id, tree.body))
    return [
        node.lineno
        for node in ast.walk(tree)
        if isinstance(node, (ast.Import, ast.ImportFrom)) and id(node) not in top
    ]


def test_state_imports_nothing_of_the_package():
    assert _module_level_graph()["_state"] == set()


def test_task_machinery_is_layered():
    graph = _module_level_graph()
    for index, module in enumerate(TASK_LAYERS):
        assert graph[module] <= set(TASK_LAYERS[:index]) | {"_errors", "_fastpath", "_quorlin"}, module


def test_no_module_imports_inside_a_function():
    assert {module: lines for module in MODULES if (lines := _nested_imports(module))} == {}


def test_no_module_imports_another_that_imports_it_back():
    graph = _module_level_graph()
    done, path = set(), []

    def visit(module):
        if module in path:
            raise AssertionError("import cycle: " + " -> ".join(path[path.index(module):] + [module]))
        if module in done:
            return
        path.append(module)
        for imported in sorted(graph[module]):
            visit(imported)
        path.pop()
        done.add(module)

    for module in MODULES:
        visit(module)


def test_the_split_module_is_gone():
    assert not (PACKAGE_DIR / "_core.py").exists()


LOAD_ALONE = """
import importlib, importlib.util, sys
spec = importlib.util.find_spec("quorlin")
sys.modules["quorlin"] = importlib.util.module_from_spec(spec)  # the package, its __init__ not run
importlib.import_module("quorlin.{module}")
print(" ".join(sorted(name for name in sys.modules if name.startswith("quorlin."))))
"""


@pytest.mark.parametrize("module", sorted(set(MODULES) - {"testing"}))
def test_each_module_loads_alone(python_subprocess, module):
    completed = python_subprocess(LOAD_ALONE.format(module=module), timeout=60)
    assert completed.returncode == 0, completed.stderr
    loaded = set(completed.stdout.split())
    assert f"quorlin.{module}" in loaded
    if module == "_state":
        assert loaded == {"quorlin._state"}
