"""The exceptions of the gridblend package: each carries gridblend's own error number."""


class GridblendError(Exception):
    """A failure gridblend would report; ``errno`` is the number it exits with."""

    def __init__(self, errno, text, file=None, record=None):
        super().__init__(errno, text)
        self.errno = errno
        self.text = text
        self.file = file
        self.record = record

    def __str__(self):
        where = f" (record {self.record})" if self.record is not None else ""
        return f"gridblend error {self.errno}: {self.text}{where}"


class RecordFileError(GridblendError):
    """A record file gridblend refuses to read: ``record`` is the 1-based record it failed on."""


class WeightsError(GridblendError):
    """A weight text gridblend's reader refuses; ``file`` holds the text."""


class OutputError(GridblendError):
    """An output that could not be written; ``errno`` is the system's error number."""
