"""tools/debian-package's modules, one job each."""
