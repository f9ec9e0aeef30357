#pragma once

// The command line of belvoran-flash.

#include <QString>
#include <QStringList>

struct TFlashOptions {
    QStringList Ports; // as given, in order
    QString File;
    bool ListPorts = false;
    bool Json = false;
    bool Quiet = false;
    bool Help = false;
    bool Version = false;
};

// Parses the arguments after the program's name. False with `problem` set when they
// are not a command this program takes. A missing --port is no problem here: the
// program answers it with the list of ports.
bool ParseFlashOptions(const QStringList& arguments, TFlashOptions& options, QString& problem);

QString UsageLine();
QString HelpText();
