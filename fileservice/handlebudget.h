#pragma once

#include <QtGlobal>

#include <atomic>

// How many files the remote side may keep open through the data links. Every open
// handle is a descriptor, and a node out of descriptors can accept nothing: not a data
// link, not a control client, not its own log file. So each link has a share, and the
// whole node a total well under the process's descriptor limit.
class HandleBudget
{
public:
    static constexpr int PerLink = 256;

    explicit HandleBudget(int total);
    HandleBudget(const HandleBudget &) = delete;
    HandleBudget &operator=(const HandleBudget &) = delete;

    // The node's budget, shared by all its data links: half the soft descriptor limit
    // the process started with, between 16 and 4096.
    static HandleBudget &node();
    static int totalFor(quint64 descriptorLimit);

    // Takes one handle; false, taking none, when the total is reached.
    bool acquire();
    void release(int count = 1);
    int inUse() const { return m_inUse.load(); }
    int total() const { return m_total; }

private:
    const int m_total;
    std::atomic<int> m_inUse{0};
};

// One data link's share of a budget: at most HandleBudget::PerLink handles, all given
// back when the link's worker ends.
class LinkHandles
{
public:
    LinkHandles() = default;
    ~LinkHandles() { giveBackAll(); }
    LinkHandles(const LinkHandles &) = delete;
    LinkHandles &operator=(const LinkHandles &) = delete;

    // Which budget the link draws from; the node's unless set before the first take.
    void setBudget(HandleBudget *budget) { m_budget = budget; }
    HandleBudget &budget() const { return m_budget ? *m_budget : HandleBudget::node(); }

    // False when the link's share or the node's total is used up.
    bool take();
    void giveBack();
    void giveBackAll();
    int held() const { return m_held; }

private:
    HandleBudget *m_budget = nullptr;
    int m_held = 0;
};
