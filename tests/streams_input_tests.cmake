# Input units on pipes and FIFOs, opening, naming and the statuses of short or odd input files.
