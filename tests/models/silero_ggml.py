"""Writes a Silero voice-activity model in the ggml layout whisper.cpp's
library loads with whisper_vad_init_from_file_with_params. The converter of
the published weights and the tests' random stand-in both write through here,
so the two files cannot drift apart.

Layout (little-endian int32 unless said): magic "ggml", the model type as a
length-prefixed string ("silero-16k"), the version (three numbers), window
and context sizes in samples, the encoder's layer count and each layer's
(in, out, kernel), the LSTM's input and hidden sizes, the final
convolution's (in, out), then each tensor: n_dims, name length, type (0 f32,
1 f16), the dimensions innermost first, the name and the data.
"""
import struct

import numpy as np

MAGIC = 0x67676D6C
KIND = b"silero-16k"


def write_header(out, version, window, context, encoder, lstm_in, hidden, final_in, final_out):
    """encoder: each layer's (in, out, kernel)."""
    out.write(struct.pack("<i", MAGIC))
    out.write(struct.pack("<i", len(KIND)) + KIND)
    out.write(struct.pack("<iii", *version))
    out.write(struct.pack("<ii", window, context))
    out.write(struct.pack("<i", len(encoder)))
    for cin, cout, kernel in encoder:
        out.write(struct.pack("<iii", cin, cout, kernel))
    out.write(struct.pack("<ii", lstm_in, hidden))
    out.write(struct.pack("<ii", final_in, final_out))


def write_tensor(out, name, data, half):
    data = np.ascontiguousarray(data, dtype=np.float16 if half else np.float32)
    dims = list(reversed(data.shape))
    out.write(struct.pack("<iii", len(dims), len(name.encode()), 1 if half else 0))
    for d in dims:
        out.write(struct.pack("<i", d))
    out.write(name.encode())
    out.write(data.tobytes())
