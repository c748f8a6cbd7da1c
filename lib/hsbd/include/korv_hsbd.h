// libkorv_hsbd: requests to and state of the redundancy daemon, through its shared status
// block (layout in korv_hsbd_block.h).
//
// Every call attaches to the block first; the attachment is made once per process and kept.
// Results: 0 done; -1 the block cannot be attached (the daemon has not created it yet);
// -2 port argument 2 or more; -3 switchover not allowed now. A failing call changes nothing.
// Ports: 0 eth2, 1 eth3. Byte values are stored as the low 8 bits of the arguments.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int hsbd_set_redundancy(int enabled);
int hsbd_set_bonding(int bonded);
int hsbd_set_interface(int port, int enabled);
int hsbd_ptp_state_data_ready(int port);
int hsbd_ptp_up(int port, int up);
// Stores 2 when disable is non-zero, else 0.
int hsbd_card_disable(int disable);
int hsbd_packet_service(int port, int service);
// iface: 1 bond0, 2 eth2, 3 eth3 (stored as given).
int hsbd_gratuitous_arp(int iface);
// Requests a manual switchover when the peer card is ready and the daemon allows it; -1 also
// when the card status cannot be read from the FPGA.
int hsbd_switchover(void);
// The standby state that the parameter daemon reports as "IOC Standby"; state is left as it
// was when the block holds a state outside 0 to 8.
int hsbd_get_state(unsigned* state);
// Prints the block to standard output; returns the result of the last print.
int hsbd_show_status(void);

#ifdef __cplusplus
}  // extern "C"
#endif
