#pragma once

// Cuts the text of a HEX file into lines while it arrives piece by piece, so that a file
// is never held as a list of its lines (a file of blank lines would cost many times its
// size). CR, LF and CR LF end a line (also when CR and LF arrive in different pieces),
// LF CR ends two, a line end at the very end adds no line. The first NUL byte ends the
// text, and so does a Ctrl-Z (old DOS tools end their files with one): neither they nor
// anything after them belong to the text.

#include <string>
#include <string_view>

class THexTextLines {
public:
    // Hands each line that the piece completes to onLine(std::string_view). A view is
    // valid only during its call. Returns false once the text has ended: further pieces
    // would be ignored, so the caller may stop reading.
    template <class OnLine>
    bool Feed(std::string_view piece, OnLine&& onLine)
    {
        if (Ended)
            return false;
        for (const char end : {'\0', '\x1A'}) {
            const std::size_t stop = piece.find(end);
            if (stop != std::string_view::npos) {
                piece = piece.substr(0, stop);
                Ended = true;
            }
        }
        std::size_t i = 0;
        if (AfterCR && !piece.empty()) {
            AfterCR = false;
            if (piece.front() == '\n')
                i = 1; // the LF of a CR LF that the pieces cut apart
        }
        std::size_t start = i;
        for (; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c != '\r' && c != '\n')
                continue;
            const std::string_view line = piece.substr(start, i - start);
            if (Partial.empty()) {
                onLine(line);
            } else {
                Partial.append(line);
                onLine(std::string_view(Partial));
                Partial.clear();
            }
            if (c == '\r') {
                if (i + 1 == piece.size())
                    AfterCR = true;
                else if (piece[i + 1] == '\n')
                    ++i;
            }
            start = i + 1;
        }
        Partial.append(piece.substr(start));
        return !Ended;
    }

    // The end of the file: hands on the last line if it had no line end.
    template <class OnLine>
    void Finish(OnLine&& onLine)
    {
        if (!Partial.empty())
            onLine(std::string_view(Partial));
        Partial.clear();
        Ended = true;
    }

private:
    std::string Partial; // the start of a line that the next piece goes on with
    bool AfterCR = false; // the last piece ended with a CR: an LF next belongs to it
    bool Ended = false;
};
