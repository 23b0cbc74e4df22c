"""The one error the generator raises for a network or a file it will not write."""


class ExportError(Exception):
    pass
