# Output on pipes and FIFOs, signals while writing, and records never torn.
