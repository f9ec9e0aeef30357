#pragma once

// What the program sets up of its process before anything else: standard streams that
// are safe to write to and a reader that goes away without ending the updates.

void PrepareStandardStreams();
