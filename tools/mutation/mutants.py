"""First-order mutants of a Python module, made with the standard
library's ast: each changes one node of one function's body.  A mutant is
named by its module, its function and the code it changes, never by a
line number, so that an allow-list entry survives edits elsewhere.

The operators, each the change a careless edit of a deciding line makes:
  compare   a comparison operator swapped (== !=, < <=, > >=, in / not in,
            is / is not)
  boolean   and / or swapped
  not       a not dropped
  constant  a number moved by one, True / False swapped, None for a value
  slice     a slice's bound moved by one
  if        a condition made always true, or always false
  statement an assignment, expression, return, raise or append removed
            (pass in its place; a return returns None)"""

import ast
import copy
from dataclasses import dataclass

COMPARE_SWAPS = {ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.Lt: ast.LtE, ast.LtE: ast.Lt, ast.Gt: ast.GtE,
                 ast.GtE: ast.Gt, ast.In: ast.NotIn, ast.NotIn: ast.In, ast.Is: ast.IsNot, ast.IsNot: ast.Is}


@dataclass(frozen=True)
class Mutant:
    module: str      # "proof/verdict.py"
    function: str    # "verdict", "Class.method"
    operator: str
    before: str      # the changed node's code
    after: str       # the mutated node's code
    source: str      # the whole mutated module

    @property
    def key(self):
        return f"{self.module}\t{self.function}\t{self.operator}\t{self.before}\t{self.after}"


def _functions(tree):
    """(qualified name, node) of every function and method."""
    out = []

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                out.append((prefix + child.name, child))
                walk(child, prefix + child.name + ".")
            elif isinstance(child, ast.ClassDef):
                walk(child, prefix + child.name + ".")
    walk(tree, "")
    return out


def _docstring(node, parent):
    return (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)
            and parent is not None and getattr(parent, "body", [None])[0] is node)


def _changes(node, parent):
    """(operator, replacement) pairs for NODE; a replacement of None
    removes a statement."""
    if isinstance(node, ast.Compare) and len(node.ops) == 1 and type(node.ops[0]) in COMPARE_SWAPS:
        new = copy.deepcopy(node)
        new.ops = [COMPARE_SWAPS[type(node.ops[0])]()]
        yield "compare", new
    elif isinstance(node, ast.BoolOp):
        new = copy.deepcopy(node)
        new.op = ast.Or() if isinstance(node.op, ast.And) else ast.And()
        yield "boolean", new
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        yield "not", copy.deepcopy(node.operand)
    elif isinstance(node, ast.Constant) and not isinstance(node.value, str) and not _docstring(parent, None):
        if node.value is True or node.value is False:
            yield "constant", ast.Constant(not node.value)
        elif isinstance(node.value, int):
            yield "constant", ast.Constant(node.value + 1)
            if node.value:
                yield "constant", ast.Constant(node.value - 1)
    elif isinstance(node, ast.Slice):
        for part in ("lower", "upper"):
            bound = getattr(node, part)
            if bound is not None:
                new = copy.deepcopy(node)
                setattr(new, part, ast.BinOp(copy.deepcopy(bound), ast.Add(), ast.Constant(1)))
                yield "slice", new
    if isinstance(node, (ast.If, ast.While)) and not isinstance(node.test, ast.Constant):
        for value in (True, False):
            new = copy.deepcopy(node)
            new.test = ast.Constant(value)
            yield "if", new
    bare_return = isinstance(node, ast.Return) and (node.value is None or (
        isinstance(node.value, ast.Constant) and node.value.value is None))
    if isinstance(node, (ast.Assign, ast.AugAssign, ast.AnnAssign, ast.Return, ast.Raise, ast.Expr)) \
            and not _docstring(node, parent) and not bare_return:
        yield "statement", None


def mutants(module, text, wanted=lambda name: True):
    """Every mutant of the module text TEXT (named MODULE), in order, of
    the functions whose qualified names WANTED accepts."""
    tree = ast.parse(text)
    # What every mutant is made from and compared with, made once.
    original = ast.unparse(tree)
    found = []
    for name, function in _functions(tree):
        if not wanted(name):
            continue
        parents = {}
        for parent in ast.walk(function):
            for child in ast.iter_child_nodes(parent):
                parents[child] = parent
        for node in ast.walk(function):
            if node is function or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                continue
            # Nodes of nested functions are the nested function's.
            up = parents.get(node)
            while up is not None and up is not function and not isinstance(up, (ast.FunctionDef, ast.ClassDef)):
                up = parents.get(up)
            if up is not function:
                continue
            for operator, replacement in _changes(node, parents.get(node)):
                before = ast.unparse(node).splitlines()[0]
                mutated = _replace(tree, original, parents[node], node, replacement)
                if mutated is None:
                    continue
                after = "pass" if replacement is None else ast.unparse(replacement).splitlines()[0]
                found.append(Mutant(module, name, operator, before, after, mutated))
    return found


def _replace(tree, original, parent, target, replacement):
    """The module's source (ORIGINAL, TREE unparsed) with TARGET, a child
    of PARENT, replaced, or None when that leaves it unchanged or not
    valid Python.  The tree is changed in place for the unparse, and put
    back as it was."""
    if replacement is None:
        replacement = ast.Return(None) if isinstance(target, ast.Return) else ast.Pass()
    for field, value in ast.iter_fields(parent):
        if value is target:
            setattr(parent, field, replacement)
            put_back = lambda field=field: setattr(parent, field, target)
            break
        if isinstance(value, list) and any(v is target for v in value):
            i = next(i for i, v in enumerate(value) if v is target)
            value[i] = replacement
            put_back = lambda value=value, i=i: value.__setitem__(i, target)
            break
    else:
        raise ValueError(f"{ast.dump(target)[:60]} is not a child of its parent")
    try:
        source = ast.unparse(tree)
        compile(source, "<mutant>", "exec")
    except (SyntaxError, ValueError):
        return None
    finally:
        put_back()
    return source if source != original else None
