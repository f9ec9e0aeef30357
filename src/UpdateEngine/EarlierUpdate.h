#pragma once

// The device is still in an earlier update (one that was closed or interrupted): it takes
// the handshake's requests for image bytes and acknowledges them. Only a reset ends that.

#include <stdexcept>

class EDeviceInEarlierUpdate : public std::runtime_error {
public:
    EDeviceInEarlierUpdate()
        : std::runtime_error("The device is still in an earlier update: it takes the requests for image data. "
                             "Reset the device (switch it off and on), then start the update again")
    {
    }
};
