"""FlatBuffers schema of the data block."""
