#pragma once

// The window's "Open HexFile" dialog (its form: OpenDialog1.ui), built when it is first
// needed rather than with the window: Qt's own dialog looks up its icons as it is built,
// which would double the window's start. Once it has closed it is taken down, so that its
// file model no longer watches the folders it went through (an update writes in the
// temporary folder, which the model would list again at every change); the next one
// starts where the user left the last (folder, history, filter, size).

#include <QByteArray>
#include <QFileDialog>
#include <QPointer>
#include <QSize>
#include <QString>

class TOpenDialogSlot {
public:
    explicit TOpenDialogSlot(QWidget* parent) : Parent(parent) {}
    ~TOpenDialogSlot();
    TOpenDialogSlot(const TOpenDialogSlot&) = delete;
    TOpenDialogSlot& operator=(const TOpenDialogSlot&) = delete;

    // The dialog, built now if there is none.
    QFileDialog* Get();
    QFileDialog* operator->() { return Get(); }
    operator QFileDialog*() { return Get(); }

    // Whether one is built now.
    bool Built() const { return !Dialog.isNull(); }

    // Takes the closed dialog down, keeping what the next one starts with.
    void TakeDown();

private:
    QWidget* Parent;
    QPointer<QFileDialog> Dialog;
    // What the last one was left with; empty before the first.
    QString Directory;
    QByteArray State; // history, the folder shown, the view's mode and columns
    QString NameFilter;
    QSize Size;
};
