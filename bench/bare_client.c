/* The reference the benchmarks hold the tool against: the whole update with nothing but
 * poll, read and write on a raw, non-blocking line, as the smallest C client would do it.
 * Same exchange as the tool: "US" until "OK" (letter case ignored, 1000 tries of one
 * 55 ms tick), "O", 490 blocks of 128 bytes each but the last followed by a wait for "K"
 * (50 ticks); what was received before the last block is dropped, and the first byte
 * after it is the device's checksum (100 ticks). It keeps no log and no window.
 *
 * usage: bare_client DEVICE FILE.bin
 *   FILE.bin holds the 62,720 image bytes of the addresses 0x0200..0xF6FF.
 * Prints one line, "ok TOTAL TRANSFER" (seconds from the first request, and from the
 * handshake's reply) when the device's checksum matched, else what failed.
 * Exit status 0 on a matched checksum. */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { ImageBytes = 62720, BlockSize = 128, TickMs = 55 };

static long long NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static double NowSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static char Upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

static int WriteAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, -1);
    }
    return 0;
}

/* What was read from the line and not yet taken: buffer[at..have). */
static unsigned char buffer[4096];
static size_t have = 0, at = 0;

/* Reads what has arrived into the buffer, waiting at most until the end of `lastTick`.
 * Returns 0 when that time has passed. */
static int Fill(int fd, long long lastTick)
{
    const long long now = NowMs();
    if (now / TickMs > lastTick)
        return 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)((lastTick + 1) * TickMs - now)) > 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            have = (size_t)n;
            at = 0;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return 0;
        }
    }
    return 1;
}

/* Waits for `text` as the tool does: bytes taken one at a time, the timeout in ticks
 * from now, letter case folded. Returns 1 on a match, 0 when the time passed. */
static int WaitFor(int fd, const char* text, size_t length, int ticks)
{
    const long long lastTick = NowMs() / TickMs + ticks;
    size_t matched = 0;
    for (;;) {
        while (at < have) {
            const char c = Upper((char)buffer[at++]);
            /* the awaited texts ("OK", "K") never overlap themselves */
            matched = (c == text[matched]) ? matched + 1 : (c == text[0] ? 1 : 0);
            if (matched == length)
                return NowMs() / TickMs <= lastTick;
            if (NowMs() / TickMs > lastTick)
                return 0;
        }
        if (!Fill(fd, lastTick))
            return 0;
    }
}

/* The next byte received within `ticks` ticks, or -1. */
static int NextByte(int fd, int ticks)
{
    const long long lastTick = NowMs() / TickMs + ticks;
    while (at == have)
        if (!Fill(fd, lastTick))
            return -1;
    const int c = buffer[at++];
    return NowMs() / TickMs <= lastTick ? c : -1;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fputs("usage: bare_client DEVICE FILE.bin\n", stderr);
        return 2;
    }
    static unsigned char image[ImageBytes];
    FILE* f = fopen(argv[2], "rb");
    if (!f || fread(image, 1, ImageBytes, f) != ImageBytes) {
        fprintf(stderr, "bare_client: cannot read %d bytes from %s\n", ImageBytes, argv[2]);
        return 2;
    }
    fclose(f);
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("bare_client: open");
        return 2;
    }
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);

    const double start = NowSeconds();
    int tries = 0;
    do {
        if (++tries > 1000) {
            puts("no contact");
            return 1;
        }
        WriteAll(fd, (const unsigned char*)"US", 2);
    } while (!WaitFor(fd, "OK", 2, 1));
    const double transferStart = NowSeconds();

    WriteAll(fd, (const unsigned char*)"O", 1);
    unsigned char sum = 0;
    for (int block = 0; block < ImageBytes / BlockSize; ++block) {
        if (block > 0 && !WaitFor(fd, "K", 1, 50)) {
            printf("block %d not acknowledged\n", block + 4);
            return 1;
        }
        if (block == ImageBytes / BlockSize - 1) {
            tcflush(fd, TCIFLUSH);
            have = at = 0;
        }
        const unsigned char* bytes = image + block * BlockSize;
        for (int i = 0; i < BlockSize; ++i)
            sum = (unsigned char)(sum + bytes[i]);
        WriteAll(fd, bytes, BlockSize);
    }
    const int reply = NextByte(fd, 100);
    if (reply < 0) {
        puts("checksum missing");
        return 1;
    }
    if (reply != sum) {
        puts("checksum wrong");
        return 1;
    }
    const double end = NowSeconds();
    printf("ok %.6f %.6f\n", end - start, end - transferStart);
    close(fd);
    return 0;
}
