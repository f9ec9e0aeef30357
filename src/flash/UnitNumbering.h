#pragma once

// A unit that got its number: the number in its identity and reports, its own copy of
// the image, and the record told when the block holding the number goes to the line.

#include "flash/FlashRun.h"
#include "ProductionRecord/UnitNumbers.h"

inline void GiveNumber(TRunDevice& unit, const TTakenNumber& taken, TUnitNumbers& numbers, const THexFileToInt& image)
{
    unit.Device.UnitNumber = QString::number(taken.Number);
    unit.Attempt = taken.Attempt;
    unit.Image = numbers.ImageFor(image, taken.Number);
    unit.FieldBlock = numbers.FieldBlock();
    unit.FieldOnLine = [&numbers, number = taken.Number] { numbers.FieldOnLine(number); };
}
