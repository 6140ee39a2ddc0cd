# Diagnostic destinations (FORT0, the log file) that cannot be opened or that block.
