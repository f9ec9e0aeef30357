#pragma once

// Who may open a serial device, as the system's permissions say: which group to join, if
// joining one would help at all.

#include <QString>

struct TDeviceAccess {
    bool Known = false;     // the device could be looked at
    QString Owner;          // "root"
    QString Group;          // "dialout"; the number where the group has no name
    QString Mode;           // "0660"
    // The group whose members may read and write the device: its own group where the mode
    // gives that group both (and it is not root's). Empty where joining a group would not
    // help (root:root 0600, a terminal's root:tty 0620).
    QString GroupToJoin() const { return GroupMayReadAndWrite ? Group : QString(); }
    bool GroupMayReadAndWrite = false;
    // "add the user to the dialout group" where that helps, else "the device is root:root
    // with mode 0600, which lets no group read and write it".
    QString Advice() const;
};

TDeviceAccess DeviceAccess(const QString& devicePath);
