"""What tools/prove and tools/debian-package share, so that neither
imports the other's modules: the source package both read (source.py),
and the names of the package's evidence that the one writes and the other
judges, with the targets it is built for (evidence.py)."""
