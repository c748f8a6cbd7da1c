// The message templates from which the packet engine builds every frame it sends: a complete
// Ethernet / IPv6 / UDP / PTP frame per message (Delay_Resp, Announce, Sync, Follow_Up), with
// the per-client and per-message fields left zero for the engine, behind four metadata words
// that carry the frame length and the partial UDP checksum.
//
// The images live in process memory, one untagged and one VLAN-tagged per message. The driver
// always writes them into the template page the engine is not using and then switches pages,
// so a change of the clock's data reaches every client at once; when a write fails the switch
// does not happen and the engine keeps sending from the old page.
//
// The images carry the values their caller gathered at one moment (TemplateValues, with the
// clock's and the daemon's values); the forms without them read the driver's sources once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "ptpengine/environment.h"

namespace ptpengine {

class EngineBuild;

// Slots of a template page, by byte offset.
inline constexpr std::uint32_t kTemplateSlotDelayResp = 0;
inline constexpr std::uint32_t kTemplateSlotAnnounce = 256;
inline constexpr std::uint32_t kTemplateSlotSync = 512;
inline constexpr std::uint32_t kTemplateSlotFollowUp = 768;
inline constexpr std::uint32_t kTemplateMetadataWords = 4;
inline constexpr std::uint32_t kTemplateMetadataUnits = 8;

// Zeroes both pages and builds the four images of the build (build.h: where their frames' source
// address comes from).
std::int32_t templatesRamInit(const EngineBuild& build, const TemplateValues& values);
std::int32_t templatesRamInit(const EngineBuild& build);

void initAnnounceTemplate(const EngineBuild& build, const TemplateValues& values);
void initSyncTemplate(const EngineBuild& build, const TemplateValues& values);
void initFollowUpTemplate(const EngineBuild& build, const TemplateValues& values);
void initDelayRespTemplate(const EngineBuild& build, const TemplateValues& values);

void initAnnounceTemplate(const EngineBuild& build);
void initSyncTemplate(const EngineBuild& build);
void initFollowUpTemplate(const EngineBuild& build);
void initDelayRespTemplate(const EngineBuild& build);

void refreshAnnounceTemplate(const TemplateValues& values);
void refreshSyncTemplate(const TemplateValues& values);
void refreshFollowUpTemplate(const TemplateValues& values);
void refreshDelayRespTemplate(const TemplateValues& values);
void refreshAnnounceTemplate();
void refreshSyncTemplate();
void refreshFollowUpTemplate();
void refreshDelayRespTemplate();

// Each finishes its image and writes it with its metadata into the inactive page.
std::int32_t writeAnnounceTemplate(const TemplateValues& values);
std::int32_t writeSyncTemplate(const TemplateValues& values);
std::int32_t writeFollowUpTemplate(const TemplateValues& values);
std::int32_t writeDelayRespTemplate(const TemplateValues& values);
std::int32_t writeAnnounceTemplate();
std::int32_t writeSyncTemplate();
std::int32_t writeFollowUpTemplate();
std::int32_t writeDelayRespTemplate();

// The same into a template set (reflector_layout.h: kNormalSet, or kReflectorSet
// kReflectorTemplateOffset bytes above it with the reflector set's metadata type bits).
std::int32_t writeAnnounceTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t writeSyncTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t writeFollowUpTemplate(const TemplateValues& values, std::uint8_t set);
std::int32_t writeDelayRespTemplate(const TemplateValues& values, std::uint8_t set);

// The logMessageInterval that the Announce images carry from now on (their scheduled frames take
// it from the client record instead).
void setAnnounceTemplateInterval(std::int8_t logInterval);

// The four writers, Announce first.
std::int32_t loadTemplates(const TemplateValues& values);
std::int32_t loadTemplates();

// Writes 4 metadata words and then the image units at a slot address.
std::int32_t writeTemplate(std::uint32_t address, std::span<const std::uint16_t, kTemplateMetadataUnits> metadata,
                           std::span<const std::uint16_t> image);

// Refreshes the four images, writes them into the inactive page and switches to it (mode 0
// selects the other page, any other mode sets the toggle bit).
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values);
std::int32_t updateTemplate(std::int32_t switchMode);
// The same with the build's own writing of the inactive page in place of loadTemplates.
std::int32_t updateTemplate(std::int32_t switchMode, const TemplateValues& values,
                            const std::function<std::int32_t()>& load);

}  // namespace ptpengine
