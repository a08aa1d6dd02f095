/*
 * Counts open file handles against one atomic node-wide total and a per-link cap. LinkHandles
 * checks its own count first, then takes one handle from the shared HandleBudget. Handles are
 * given back singly or all at once.
 */
#include "handlebudget.h"

#include <sys/resource.h>

HandleBudget::HandleBudget(int total) : m_total(total) {}

int HandleBudget::totalFor(quint64 descriptorLimit)
{
    // For example, a soft limit of 1024 gives 512, 20 gives 16, and 100000 gives 4096.
    return int(qBound<quint64>(16, descriptorLimit / 2, 4096));
}

HandleBudget &HandleBudget::node()
{
    static HandleBudget budget([] {
        rlimit limit{};
        // An unreadable or unlimited soft limit counts as 4096, which gives a total of 2048.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return totalFor(4096);
        return totalFor(limit.rlim_cur);
    }());
    return budget;
}

bool HandleBudget::acquire()
{
    int current = m_inUse.load();
    // A failed exchange reloads current and re-checks the total. So concurrent callers cannot push
    // the count past m_total.
    do {
        if (current >= m_total)
            return false;
    } while (!m_inUse.compare_exchange_weak(current, current + 1));
    return true;
}

void HandleBudget::release(int count)
{
    m_inUse.fetch_sub(count);
}

bool LinkHandles::take()
{
    if (m_held >= HandleBudget::PerLink || !budget().acquire())
        return false;
    ++m_held;
    return true;
}

void LinkHandles::giveBack()
{
    // Holding nothing releases nothing, so a link never returns handles it did not take.
    if (m_held == 0)
        return;
    --m_held;
    budget().release();
}

void LinkHandles::giveBackAll()
{
    if (m_held == 0)
        return;
    budget().release(m_held);
    m_held = 0;
}
