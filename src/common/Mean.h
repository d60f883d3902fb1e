// The mean that the console programs report (of the runs' training times,
// of the models' accuracies and prediction times): the values summed in
// index order, in their own precision, as the programs have always summed
// them, so that the printed figures keep their last digits.
#ifndef WYRL_MEAN_H
#define WYRL_MEAN_H

namespace wyrl {

// Mean of count values summed in index order, in the precision of the values.
template <typename Value>
Value avg(const Value* values, int count) {
  Value sum = 0;
  for (int i = 0; i < count; ++i) sum += values[i];
  return sum / static_cast<Value>(count);
}

}  // namespace wyrl

#endif  // WYRL_MEAN_H
