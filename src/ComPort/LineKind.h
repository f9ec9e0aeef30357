#pragma once

// What the line's timing can show of the device.
enum class TLineKind {
    Physical, // a UART or USB–UART bridge of this machine: it carries no faster than its baud rate
    Unpaced,  // a pseudo-terminal, a CDC-ACM device, anything not known: it may carry faster
    Network,  // a network serial server
};
