"""Developer tools that ship with the source tree but not with the package."""
