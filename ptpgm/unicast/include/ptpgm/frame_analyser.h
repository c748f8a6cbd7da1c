// The frame analyser of the unicast port: checks the PTP header of every received frame in a
// fixed order, drops what does not belong to this grandmaster, and hands the rest by
// messageType to the message layer, the unicast negotiation or the management messages. It owns
// the received message: every path frees it or hands it to a handler that frees it.
//
// A build with another transport replaces this module as a whole.
#pragma once

#include <cstdint>

#include "ptpgm/negotiation.h"
#include "ptpstack/message.h"

struct PTP2_UnicastPort_T;

// The management messages' state inside the analyser: the owner port and the sequence counter of
// the management messages this side originates (each takes the counter after incrementing it, so
// the first is 1).
struct PTP2_MM_T {
  PTP2_UnicastPort_T* port;
  std::uint16_t sequenceId;
};

void PTP2_MM_init(PTP2_MM_T* mm, PTP2_UnicastPort_T* port);

struct PTP2_FrameAnalyser_T {
  PTP2_UnicastPort_T* port;
  PTP2_UnicastNegotiation_T negotiation;
  PTP2_MM_T mm;
};

// Shortest frame the analyser looks at (the PTP common header).
inline constexpr std::uint32_t FRM_MIN_FRAME = 34;

void FRM_init(PTP2_FrameAnalyser_T* frm, PTP2_UnicastPort_T* port);
void FRM_clean(PTP2_FrameAnalyser_T* frm);
// 1 dispatched, 0 discarded (the message is freed).
int FRM_analyseUnicastFrame(PTP2_FrameAnalyser_T* frm, PTP2_Message* msg, std::uint16_t ifIndex);
int FRM_analyseMulticastFrame(PTP2_FrameAnalyser_T* frm, PTP2_Message* msg, std::uint16_t ifIndex);
