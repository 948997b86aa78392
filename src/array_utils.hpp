#pragma once
#include <algorithm>
#include <vector>

namespace orvane {

// True when some element of list equals item; false for an empty list.
template <typename T>
bool contains(const std::vector<T>& list, const T& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Appends each item of toAdd that the list (with the items appended so far) does not hold yet.
template <typename T>
std::vector<T> addNotPresent(std::vector<T> list, const std::vector<T>& toAdd) {
    for (const T& item : toAdd) {
        if (!contains(list, item)) list.push_back(item);
    }
    return list;
}

// For each item of toRemove, removes the first equal element, if any; the others keep their order.
template <typename T>
std::vector<T> removeAll(std::vector<T> list, const std::vector<T>& toRemove) {
    for (const T& item : toRemove) {
        auto it = std::find(list.begin(), list.end(), item);
        if (it != list.end()) list.erase(it);
    }
    return list;
}

}  // namespace orvane
