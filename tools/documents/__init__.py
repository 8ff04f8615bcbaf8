"""The documents' figures and links: tools/figures, tools/bench,
tools/put-figures and tools/check-links, one module a job."""
