/*
 * Drains the queue a stop left behind into its still open file; it owns both, and neither may be
 * null, since they are dereferenced unchecked.
 */
#include "recorder/LateWrite.h"

TLateWrite::TLateWrite(std::unique_ptr<Platform::TStream> file, std::unique_ptr<Platform::TPendingWrites> pending,
                       double bytesPerSecond, QString path)
    : m_file(std::move(file)), m_pending(std::move(pending)), m_bytesPerSecond(bytesPerSecond), m_path(std::move(path))
{
}

bool TLateWrite::retry()
{
    if (done())
        return true;
    // The outcome is not looked at: the drain is tried even without the name.
    if (!m_file->hasItsName())
        m_file->restoreName();
    if (!m_pending->drain(*m_file))
        return false;
    m_file->flushToDisk();
    return true;
}

double TLateWrite::pendingSeconds() const
{
    // At 16000 bytes per second, 40000 waiting bytes give 2.5; a zero rate gives 0.
    return m_bytesPerSecond > 0 ? double(m_pending->pendingBytes()) / m_bytesPerSecond : 0.0;
}

double TLateWrite::abandon()
{
    const double lost = m_pending->abandon(*m_file);
    m_file->flushToDisk();
    return lost;
}
