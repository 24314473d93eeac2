/*
 * Checks MinHeap's ordering of TableEntry values by noisy_size, using only push, pop, peek,
 * snapshot, size and empty. The tests expect equal sizes to leave in insertion order and signed
 * ordering over the full long long range. They also expect an underflow_error with a fixed message
 * on an empty heap, and a snapshot that is sorted and leaves the heap as it was. Each EXPECT adds
 * to check's failure count, and main's final check::finish turns that count into the exit status.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "join_reorder/min_heap.hpp"

using dp::MinHeap;
using dp::TableEntry;

namespace {

// Returns what() of a thrown underflow_error, or a marker text when fn returns normally.
// Exceptions of other types propagate out of the test.
template <typename Fn>
std::string underflow_message(Fn&& fn) {
    try {
        fn();
    } catch (const std::underflow_error& e) {
        return e.what();
    }
    return "<no underflow_error>";
}

// The heap is taken by value, so draining the copy leaves the caller's heap intact. An empty heap
// counts as ordered.
bool heap_ordered_by_pops(MinHeap heap) {
    long long previous = 0;
    // The first pop is never compared, so the starting value 0 of previous cannot reject the
    // negative sizes used below.
    bool first = true;
    while (!heap.empty()) {
        const long long size = heap.pop().noisy_size;
        if (!first && size < previous) return false;
        previous = size;
        first = false;
    }
    return true;
}

// b and c tie at 3, and b was pushed first, so b must come out first.
void equal_sizes_keep_insertion_order_on_the_way_up() {
    MinHeap heap;
    heap.push({"a", 5});
    heap.push({"b", 3});
    heap.push({"c", 3});
    EXPECT(heap.peek().table_name == "b");
    EXPECT(heap.pop().table_name == "b");
    EXPECT(heap.pop().table_name == "c");
    EXPECT(heap.pop().table_name == "a");
    EXPECT(heap.empty());
    // A failed pop must leave the heap empty and usable rather than in a broken state.
    EXPECT(underflow_message([&] { heap.pop(); }) == "MinHeap::pop called on empty heap");
    EXPECT(heap.empty());
}

// After a is popped, b and c tie at 2 as the two children. The test expects b, the left one, at
// the top.
void left_child_wins_a_tie_between_children() {
    MinHeap heap;
    for (const TableEntry& e : std::vector<TableEntry>{{"a", 1}, {"b", 2}, {"c", 2}, {"d", 5}}) {
        heap.push(e);
    }
    EXPECT(heap.pop().table_name == "a");
    EXPECT(heap.peek().table_name == "b");
}

void snapshot_sorts_without_touching_the_heap() {
    MinHeap heap;
    EXPECT(heap.snapshot().empty());
    heap.push({"x", 7});
    heap.push({"y", 2});
    heap.push({"z", 9});
    const std::vector<TableEntry> snap = heap.snapshot();
    EXPECT(snap.size() == 3);
    EXPECT(snap[0].noisy_size == 2 && snap[1].noisy_size == 7 && snap[2].noisy_size == 9);
    EXPECT(snap[0].table_name == "y" && snap[2].table_name == "z");
    EXPECT(heap.peek().noisy_size == 2 && heap.size() == 3);
}

void negative_sizes_order_as_signed() {
    MinHeap heap;
    heap.push({"zero", 0});
    heap.push({"minus", -1});
    heap.push({"max", 9223372036854775807LL});
    // Written as -max - 1 because the literal 9223372036854775808 does not fit in long long.
    heap.push({"min", -9223372036854775807LL - 1});
    EXPECT(heap.pop().table_name == "min");
    EXPECT(heap.pop().table_name == "minus");
    EXPECT(heap.pop().table_name == "zero");
    EXPECT(heap.pop().table_name == "max");
}

void peek_and_pop_on_empty_heap_throw() {
    const MinHeap empty;
    EXPECT(underflow_message([&] { empty.peek(); }) == "MinHeap::peek called on empty heap");
    MinHeap one;
    one.push({"only", 4});
    EXPECT(one.pop().table_name == "only");
    EXPECT(underflow_message([&] { one.peek(); }) == "MinHeap::peek called on empty heap");
}

void pops_come_out_sorted_for_many_inputs() {
    // A small linear congruential sequence: deterministic and full of ties.
    unsigned long long state = 12345;
    for (int round = 0; round < 200; ++round) {
        MinHeap heap;
        // n runs from 0 to 36, so round 0 and every 37th round test an empty heap.
        const int n = round % 37;
        for (int i = 0; i < n; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The sizes fall in -5..5, so ties are frequent and negative sizes appear.
            heap.push({std::to_string(i), static_cast<long long>((state >> 33) % 11) - 5});
        }
        // The heap is passed by copy, so the snapshot and size checks below still see all n
        // entries.
        EXPECT(heap_ordered_by_pops(heap));
        const std::vector<TableEntry> snap = heap.snapshot();
        for (std::size_t i = 1; i < snap.size(); ++i) {
            EXPECT(snap[i - 1].noisy_size <= snap[i].noisy_size);
        }
        EXPECT(snap.size() == heap.size());
    }
}

}  // namespace

int main() {
    equal_sizes_keep_insertion_order_on_the_way_up();
    left_child_wins_a_tie_between_children();
    snapshot_sorts_without_touching_the_heap();
    negative_sizes_order_as_signed();
    peek_and_pop_on_empty_heap_throw();
    pops_come_out_sorted_for_many_inputs();
    return check::finish("min_heap");
}
