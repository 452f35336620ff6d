#pragma once

// Command intake: the broker link's receiving thread hands each decoded command and each
// decoded relay packet (command.h) over to the thread that acts on it. Intake only stores
// the message in its slot, marks it pending and sets the state of the receiving thread's
// peer; it never waits on the OBD or GPIO thread except for the short hold of
// obd_state_mutex (at most one heartbeat probe). The pending flags, states and locks are
// in globals.h.

#include <cstddef>

#include "app/base/globals.h"
#include "app/base/text_slot.h"
#include "app/commands/command.h"

// The latest command: its text and its numbers. Written by command intake (receiving
// thread), read by the OBD thread in state 4.
inline constexpr std::size_t kCanCmdSize = 200;
using CommandSlot = TextSlot<kCanCmdSize, Command>;
extern CommandSlot g_can_cmd;
// The latest relay packet: its text and what it asks of each relay. Written by relay
// packet intake (receiving thread), read by the GPIO thread in state 1.
inline constexpr std::size_t kGpioPktSize = 500;
using RelayPacketSlot = TextSlot<kGpioPktSize, RelayPacket>;
extern RelayPacketSlot gpio_cntrl_pkt;

// Bounds of a message on the command topic, checked before it is parsed. The front end's
// commands are under 30 characters and its relay packets about 200; the largest message
// the daemon can take at all is a relay packet that fills its slot.
inline constexpr std::size_t kMaxMessageSize = RelayPacketSlot::kCapacity;
// A relay packet nests four levels deep ({"DATA": {"params": {"DO": {...}}}}).
inline constexpr int kMaxMessageDepth = 8;
// Bytes of a refused message quoted in its log line.
inline constexpr std::size_t kQuotedPrefix = 32;

// Checks a received payload of len bytes against the bounds before anything parses it:
// size, then the nesting depth of objects and arrays outside strings (up to its first
// NUL, where the text the routing reads ends). Returns 1 when it may be parsed; otherwise
// logs one line quoting at most kQuotedPrefix bytes (non-printable ones escaped) and
// returns 0.
int bound_incoming_message(const char* payload, std::size_t len);

// Stores a command, its text and its numbers, in g_can_cmd and hands it to the OBD thread.
// While the OBD thread runs its connection sequence (configuration, sockets, mode
// detection, vehicle information) the command stays pending and the state is left alone;
// the sequence yields to it where it ends. A text longer than the slot holds is refused
// and logged.
void command_for_can(const char* text, const Command& command);

// Stores a relay packet, its text and its decoded levels, in gpio_cntrl_pkt and hands it
// to the GPIO thread. Before the lines are requested the packet stays pending;
// initialisation picks it up. A text longer than the slot holds is refused and logged.
void get_gpio_cntrl_pkt(const char* text, const RelayPacket& packet);
