// Taking a PCI device of a policy device class off the bus, and bringing removed devices back.
#pragma once

#include <string>
#include <vector>

namespace devctl {

// The PCI class code (base class in the high byte, subclass in the low byte) of policy device
// class `dev_class`; 0 when it has none.
int devctl_pci_class_of(unsigned int dev_class);

// Removes the first PCI device of `dev_class`'s PCI class below the first PCI root bus. For
// the SCSI and RAID class it refuses with -1, removing nothing, when that controller carries the
// disk of the root file system or when the disks of the root file system cannot be told. 0
// otherwise, also when nothing was found.
int devctl_remove_pci_device(int dev_class);

// Has the kernel scan the PCI bus for devices again; -1 only when no shell could be started.
int rescan_pci_device();

// Runs `command` through the shell and appends its output lines, without line ends, to `lines`;
// a line longer than 4094 characters arrives in pieces of at most 4094. Nothing is appended when
// the command cannot be started.
void devctl_run_lines(const std::string& command, std::vector<std::string>& lines);

}  // namespace devctl
