#pragma once
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvane {

// True when some element of list equals item; false for an empty list.
template <typename T>
bool contains(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Appends each item of toAdd that the list (with the items appended so far) does not hold yet.
// Linear in the sizes of both lists: the elements seen so far are kept in a hash set.
template <typename T>
std::vector<T> addNotPresent(std::vector<T> list, const std::vector<T>& toAdd) {
    std::unordered_set<T> present(list.begin(), list.end());
    for (const T& item : toAdd) {
        if (present.insert(item).second) list.push_back(item);
    }
    return list;
}

// For each item of toRemove, removes the first equal element, if any; the others keep their order.
// An item given k times removes the first k occurrences, so one pass over the list with a count per
// value does it all.
template <typename T>
std::vector<T> removeAll(std::vector<T> list, const std::vector<T>& toRemove) {
    if (toRemove.empty()) return list;
    std::unordered_map<T, size_t> pending;
    for (const T& item : toRemove) ++pending[item];
    std::vector<T> kept;
    kept.reserve(list.size());
    for (T& element : list) {
        auto it = pending.find(element);
        if (it != pending.end() && it->second > 0) {
            --it->second;
            continue;
        }
        kept.push_back(std::move(element));
    }
    return kept;
}

}  // namespace orvane
