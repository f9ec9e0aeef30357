#pragma once

// The shown window, with its error boxes recorded instead of run, for handler tests.

#include "mainfrm/errorbox.h"
#include "mainfrm/mainfrm.h"

#include <QMessageBox>
#include <QtTest>
#include <memory>

struct FormFixture {
    QStringList boxes; // the texts of the error boxes, in order
    std::unique_ptr<TForm1> form;

    // Call from init(); `inspect` replaces the recording of texts.
    void Start(std::function<void(QMessageBox&)> inspect = {})
    {
        boxes.clear();
        if (!inspect)
            inspect = [this](QMessageBox& box) { boxes << box.text(); };
        ErrorBox::SetInspector(std::move(inspect));
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    // Call from cleanup().
    void Stop()
    {
        form.reset();
        ErrorBox::SetInspector({});
    }

    // COM1 is the device at `path`; the port's clock runs `speedup` times fast.
    void UseDevice(const QString& path, qint64 speedup = 1)
    {
        TPortTable table;
        table.Set(1, path);
        form->ComPort->SetPortTable(table);
        form->ComPort->SetComNumber(1);
        if (speedup > 1)
            form->ComPort->SetTickClock(std::make_shared<TFastTickClock>(speedup));
    }
};
