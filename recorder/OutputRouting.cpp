// Output routing: what each output kind prepares at Open, does with every
// captured block, and finishes at Close.

#include "recorder/AudioRecord.h"

bool TAudioRecord::PrepareOutput()
{
    return true;
}

void TAudioRecord::ProcessBlock(const void *, int32_t) {}

void TAudioRecord::FinishOutput() {}

bool TAudioRecord::askOverwrite(const QString &)
{
    return true;
}
