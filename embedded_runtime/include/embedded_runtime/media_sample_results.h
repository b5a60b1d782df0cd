// Results that the runtime's media samples give beside the published ones:
// a sample asked for a time it does not carry, or for a start time without a
// stop time.
#pragma once

#include "platform/win_types.h"

// GetTime on a sample that carries no time.
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = static_cast<HRESULT>(0x80040249u);
// GetMediaTime on a sample that carries no media time.
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = static_cast<HRESULT>(0x80040251u);
// GetTime on a sample with a start time only: the stop written is start + 1.
inline constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;
