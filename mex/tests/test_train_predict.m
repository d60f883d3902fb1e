function test_train_predict(build)
  % mexWYRLTrain and mexWYRLPredict of one build ('dense' or 'sparse') on
  % the bundled example data and on small random problems: shapes and
  % classes of the results, accuracy, reproducibility, how the settings and
  % the starting matrices are read, untouched inputs, and results asked for
  % in part.
  expect_build(build);
  [X, y] = moons('moons.train');
  [Xtest, ytest] = moons('moons.test');
  dim = rows(X);
  numPoints = columns(X);
  data = as_data(X, build);
  [Theta0, W0, ThetaPrime0] = start_model(dim, 3, 1);
  train = {data, y, Theta0, W0, ThetaPrime0, 0.01, 0.01, 0.01, 1, 2000};
  inputs = snapshot(train);

  % Round trip: trained results, then scores of the training and test data.
  [W, Theta, ThetaPrime, time] = mexWYRLTrain(train{:});
  check(isa(W, 'single') && isequal(size(W), [dim 15]) && isreal(W), 'W: %s %s', class(W), mat2str(size(W)));
  check(isa(Theta, 'single') && isequal(size(Theta), [dim 7]), 'Theta: %s %s', class(Theta), mat2str(size(Theta)));
  check(isa(ThetaPrime, 'single') && isequal(size(ThetaPrime), [dim 15]), 'ThetaPrime: %s %s', class(ThetaPrime), mat2str(size(ThetaPrime)));
  check(isa(time, 'double') && isscalar(time) && time >= 0, 'training time %g', time);
  check(~isequal(bits(W), bits(W0)), 'training changed nothing');

  model = {Theta, W, ThetaPrime};
  modelBits = [bits(Theta); bits(W); bits(ThetaPrime)];
  [correct, time, scores] = mexWYRLPredict(data, y, model{:}, 1);
  check(isa(correct, 'int32') && isscalar(correct), 'count: %s', class(correct));
  check(isa(time, 'double') && isscalar(time) && time >= 0, 'prediction time %g', time);
  check(isa(scores, 'single') && isequal(size(scores), [numPoints 1]), 'scores: %s %s', class(scores), mat2str(size(scores)));
  check(correct == sum(scores' .* y > 0), 'count %d does not match the scores', correct);
  check(double(correct) / numPoints > 0.9, 'training accuracy %.3f', double(correct) / numPoints);
  correctTest = mexWYRLPredict(as_data(Xtest, build), ytest, model{:}, 1);
  check(double(correctTest) / columns(Xtest) > 0.9, 'test accuracy %.3f', double(correctTest) / columns(Xtest));

  % The same arguments give the same bits, in training and in prediction.
  [W2, Theta2, ThetaPrime2] = mexWYRLTrain(train{:});
  check(isequal([bits(Theta2); bits(W2); bits(ThetaPrime2)], modelBits), 'a second training call differs');
  [correct2, ~, scores2] = mexWYRLPredict(data, y, model{:}, 1);
  check(correct2 == correct && isequal(bits(scores2), bits(scores)), 'a second prediction call differs');

  % Neither plug-in writes its arguments.
  check(isequal(snapshot(train), inputs), 'mexWYRLTrain changed its arguments');
  check(isequal([bits(Theta); bits(W); bits(ThetaPrime)], modelBits), 'mexWYRLPredict changed the model');

  % Each setting is the first element of its argument, rounded to single
  % (regularisers, Sigma) or truncated toward zero (MaxIter), whatever its
  % numeric class. MaxIter 101 is the control that a change is seen.
  short = train;
  short{10} = 100;
  reference = trained_bits(short);
  variants = {10, 100.9,          true
              10, single(100),    true
              10, int32(100),     true
              10, [100 7],        true
              10, [100; 3000],    true
              6,  [0.01 5],       true
              6,  single(0.01),   true
              8,  [0.01 0.5 0.7], true
              9,  [1 0],          true
              9,  int8(1),        true
              10, 101,            false};
  for v = 1:rows(variants)
    args = short;
    args{variants{v, 1}} = variants{v, 2};
    same = isequal(trained_bits(args), reference);
    check(same == variants{v, 3}, 'argument %d given as %s %s: same result %d, expected %d', ...
          variants{v, 1}, class(variants{v, 2}), mat2str(variants{v, 2}), same, variants{v, 3});
  end

  % Only the first dim x columns values of the starting matrices count, in
  % storage order, whatever their shapes; results have the data's row count.
  % (The columns of Theta give the tree size, so its extra values come as
  % a fourth row.)
  extra = single([9 9 9]);
  long = short;
  long{3} = reshape([Theta0(:); 9 * ones(7, 1, 'single')], 4, 7);
  long{4} = [W0(:)' extra];
  long{5} = reshape([ThetaPrime0(:); extra(:)], 3 * 16, 1);
  check(isequal(trained_bits(long), reference), 'longer starting matrices change the result');
  for iterations = {0, -3, 0.5}
    long{10} = iterations{1};
    [W, Theta, ThetaPrime] = mexWYRLTrain(long{:});
    check(isequal(size(W), [dim 15]) && isequal(size(Theta), [dim 7]) && isequal(size(ThetaPrime), [dim 15]), ...
          'MaxIter %g: result shapes %s %s %s', iterations{1}, mat2str(size(W)), mat2str(size(Theta)), mat2str(size(ThetaPrime)));
    check(isequal([bits(Theta); bits(W); bits(ThetaPrime)], [bits(Theta0); bits(W0); bits(ThetaPrime0)]), ...
          'MaxIter %g does not return the starting values', iterations{1});
  end

  % Fewer results than made: the first ones are the same.
  W1 = mexWYRLTrain(short{:});
  mexWYRLTrain(short{:});
  Wans = ans;
  [W3, Theta3] = mexWYRLTrain(short{:});
  check(isequal([bits(W1); bits(Wans); bits(W3); bits(Theta3)], [reference(22:66); reference(22:66); reference(22:66); reference(1:21)]), ...
        'results asked for in part differ');
  c1 = mexWYRLPredict(data, y, model{:}, 1);
  [c2, t2] = mexWYRLPredict(data, y, model{:}, 1);
  mexWYRLPredict(data, y, model{:}, 1);
  check(c1 == correct && c2 == correct && ans == correct && isscalar(t2), 'counts asked for in part differ');

  % Prediction is the hard walk, on random data with zeros (a tree of
  % depth 2, Sigma 0.7) and with a tree of one leaf (Theta with no columns),
  % here trained too (MaxIter 5 is allowed with one leaf).
  rand('state', 3);
  R = single(round(4 * rand(5, 40)) .* sign(rand(5, 40) - 0.5) / 4);
  labels = single(sign(rand(1, 40) - 0.5));
  [T, Wr, P] = start_model(5, 2, 4);
  [~, ~, s] = mexWYRLPredict(as_data(R, build), labels, T, Wr, P, 0.7);
  expected = walk_scores(R, T, Wr, P, 0.7);
  check(max(abs(double(s) - expected)) <= 1e-5 * max(1, max(abs(expected))), 'depth 2: scores differ from the walk by %g', max(abs(double(s) - expected)));
  empty = zeros(5, 0, 'single');
  [W1, Theta1, ThetaPrime1] = mexWYRLTrain(as_data(R, build), labels, empty, Wr(:, 1), P(:, 1), 0.1, 0.1, 0.1, 1, 5);
  check(isequal(size(W1), [5 1]) && isequal(size(Theta1), [5 0]) && isequal(size(ThetaPrime1), [5 1]), ...
        'one leaf: result shapes %s %s %s', mat2str(size(W1)), mat2str(size(Theta1)), mat2str(size(ThetaPrime1)));
  check(~isequal(bits(W1), bits(Wr(:, 1))), 'one leaf: training changed nothing');
  [c, ~, s] = mexWYRLPredict(as_data(R, build), labels, Theta1, W1, ThetaPrime1, 0.7);
  expected = walk_scores(R, Theta1, W1, ThetaPrime1, 0.7);
  check(max(abs(double(s) - expected)) <= 1e-5 * max(1, max(abs(expected))), 'one leaf: scores differ from the walk by %g', max(abs(double(s) - expected)));
  check(c == sum(s' .* labels > 0), 'one leaf: count %d does not match the scores', c);

  % Prediction edge cases: no points; Sigma 0 (every score 0, nothing
  % correct); labels 0 are never correct.
  [c, ~, s] = mexWYRLPredict(as_data(zeros(dim, 0), build), zeros(1, 0, 'single'), model{:}, 1);
  check(c == 0 && isa(s, 'single') && isequal(size(s), [0 1]), 'no points: count %d, scores %s', c, mat2str(size(s)));
  [c, ~, s] = mexWYRLPredict(data, y, model{:}, 0);
  check(c == 0 && all(s == 0), 'Sigma 0: count %d, largest score %g', c, max(abs(s)));
  halfLabels = y;
  halfLabels(1:2:end) = 0;
  lastwarn('');
  [c, ~, s] = mexWYRLPredict(data, halfLabels, model{:}, 1);
  check(c == sum(scores(2:2:end)' .* y(2:2:end) > 0) && isequal(bits(s), bits(scores)), 'labels 0: count %d', c);
  [message, id] = lastwarn();
  check(strcmp(id, 'WYRL:mexWYRLPredict:labels') && ~isempty(strfind(message, sprintf('%d of the %d labels are not +1 or -1', ceil(numel(y) / 2), numel(y)))), ...
        'labels 0: warning "%s" (%s)', message, id);
end

function b = trained_bits(args)
  [W, Theta, ThetaPrime] = mexWYRLTrain(args{:});
  b = [bits(Theta); bits(W); bits(ThetaPrime)];
end

% Copies of the arguments' contents (new arrays, so that a plug-in writing
% into an argument in place cannot change the copy as well).
function s = snapshot(args)
  s = cell(size(args));
  for k = 1:numel(args)
    a = args{k};
    if issparse(a)
      [i, j, v] = find(a);
      s{k} = {size(a), i, j, typecast(v, 'uint64')};
    elseif isa(a, 'single')
      s{k} = {size(a), bits(a)};
    else
      s{k} = {size(a), typecast(double(a(:)), 'uint64')};
    end
  end
end
