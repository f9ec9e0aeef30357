/*
 * Builds the dialog on demand and carries what the user left in it from one instance to the next:
 * TakeDown saves it, Get restores it.
 */
#include "mainfrm/OpenDialogSlot.h"

#include "ui_OpenDialog1.h"

TOpenDialogSlot::~TOpenDialogSlot() { delete Dialog; }

QFileDialog* TOpenDialogSlot::Get()
{
    if (Dialog)
        return Dialog;
    Dialog = new QFileDialog(Parent);
    Ui::OpenDialog1 form;
    form.setupUi(Dialog);
    Dialog->setNameFilter(Dialog->property("NameFilter").toString());
    // Empty until a first TakeDown, so the first dialog keeps the form's settings.
    if (!State.isEmpty()) {
        Dialog->restoreState(State);
        Dialog->setDirectory(Directory);
        Dialog->selectNameFilter(NameFilter);
        Dialog->resize(Size);
    }
    return Dialog;
}

void TOpenDialogSlot::TakeDown()
{
    if (!Dialog)
        return;
    Directory = Dialog->directory().absolutePath();
    State = Dialog->saveState();
    NameFilter = Dialog->selectedNameFilter();
    Size = Dialog->size();
    delete Dialog; // its file model's watcher with it
}
