#pragma once
// Frames travel through the media code as reference-counted pooled NV12 buffers; the type
// itself lives in the platform layer because the scaler and the codec write and read it.
#include "Platform/PixelBuffer.h"
