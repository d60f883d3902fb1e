function test_rejections(build)
  % Every argument that mexWYRLTrain or mexWYRLPredict of one build cannot
  % use raises one error, with an identifier and a message that names the
  % argument, and delivers no result. The storage kind check keeps its
  % message word for word and comes before every other check.
  expect_build(build);
  rand('state', 2);
  X = single(rand(3, 20));
  y = single(sign(rand(1, 20) - 0.5));
  data = as_data(X, build);
  [Theta, W, ThetaPrime] = start_model(3, 2, 5);
  train = {data, y, Theta, W, ThetaPrime, 0.01, 0.01, 0.01, 1, 100};
  predict = {data, y, Theta, W, ThetaPrime, 1};

  if strcmp(build, 'sparse')
    otherKind = double(X);
    kindMessage = 'Compiled with SPARSE = 1 in include\Utils but the input data is dense.';
    wrongClass = sparse(X > 0.5);                 % sparse logical
    complexData = sparse(double(X) + 1i);
    threeDimensional = rand(3, 20, 2);            % full: passes the kind check
    dataClass = 'sparse matrix of class double';
    % Any real two-dimensional full array is data of the other kind.
    textCase = {'storageKind', kindMessage};
  else
    otherKind = sparse(double(X));
    kindMessage = 'Compiled with SPARSE = 0 in include\Utils but the input data is sparse.';
    wrongClass = double(X);
    complexData = complex(X, X);
    threeDimensional = single(rand(3, 20, 2));
    dataClass = 'full matrix of class single';
    textCase = {'data', ['Argument 1 (data) must be a ' dataClass]};
  end

  % function, results asked for, arguments, identifier, message part
  T = 'mexWYRLTrain';
  P = 'mexWYRLPredict';
  cases = {
    T, 1, with(train, 1, otherKind), 'storageKind', kindMessage
    T, 0, {otherKind}, 'storageKind', kindMessage
    T, 5, with(with(train, 1, otherKind), 2, double(y)), 'storageKind', kindMessage
    P, 1, with(predict, 1, otherKind), 'storageKind', kindMessage
    P, 0, {otherKind, 'x'}, 'storageKind', kindMessage
    T, 1, {}, 'argumentCount', 'Expected 10 arguments (data, labels, Theta, W, ThetaPrime, lW, lTheta, lThetaPrime, Sigma, MaxIter), got 0'
    T, 1, train(1:9), 'argumentCount', 'got 9'
    T, 1, [train {1}], 'argumentCount', 'got 11'
    P, 1, {}, 'argumentCount', 'Expected 6 arguments (data, labels, Theta, W, ThetaPrime, Sigma), got 0'
    P, 1, predict(1:5), 'argumentCount', 'got 5'
    P, 1, [predict {1}], 'argumentCount', 'got 7'
    T, 5, train, 'resultCount', 'At most 4 results (W, Theta, ThetaPrime, time)'
    P, 4, predict, 'resultCount', 'At most 3 results (correct, time, scores)'
    T, 1, with(train, 1, wrongClass), 'data', ['Argument 1 (data) must be a ' dataClass]
    T, 1, with(train, 1, complexData), 'data', 'Argument 1 (data) must be real'
    P, 1, with(predict, 1, complexData), 'data', 'Argument 1 (data) must be real'
    P, 1, with(predict, 1, wrongClass), 'data', ['Argument 1 (data) must be a ' dataClass]
    T, 1, with(train, 1, as_data(zeros(3, 0), build)), 'data', 'Argument 1 (data): Training needs at least one point.'
    T, 1, with(train, 1, as_data(zeros(0, 20), build)), 'data', 'Argument 1 (data): Training needs at least one value per point.'
    T, 1, with(train, 2, double(y)), 'labels', 'Argument 2 (labels) must be a real array of class single'
    T, 1, with(train, 2, complex(y, y)), 'labels', 'Argument 2 (labels) must be a real array of class single'
    T, 1, with(train, 2, [y(1:19) single(0)]), 'labels', 'Argument 2 (labels) must hold +1 or -1 for training; element 20 is 0.'
    T, 1, with(train, 2, y(1:19)), 'labels', 'Argument 2 (labels) must hold one label per column of the data matrix: 20 expected, 19 given'
    P, 1, with(predict, 2, [y y]), 'labels', '20 expected, 40 given'
    P, 1, with(predict, 2, int8(y)), 'labels', 'Argument 2 (labels) must be a real array of class single'
    T, 1, with(train, 3, double(Theta)), 'parameter', 'Argument 3 (Theta) must be a real array of class single'
    T, 1, with(train, 4, double(W)), 'parameter', 'Argument 4 (W) must be a real array of class single'
    T, 1, with(train, 5, int32(ThetaPrime)), 'parameter', 'Argument 5 (ThetaPrime) must be a real array of class single'
    P, 1, with(predict, 4, {W}), 'parameter', 'Argument 4 (W) must be a real array of class single'
    T, 1, with(train, 3, Theta(:, 1:2)), 'parameter', 'Argument 3 (Theta) must have 2^D - 1 columns'
    P, 1, with(predict, 3, [Theta Theta]), 'parameter', 'Argument 3 (Theta) must have 2^D - 1 columns'
    T, 1, with(train, 3, Theta(1:2, :)), 'parameter', 'Argument 3 (Theta) must hold at least dim x (numLeaves - 1) = 9 values; it holds 6'
    T, 1, with(train, 4, W(:, 1:6)), 'parameter', 'Argument 4 (W) must hold at least dim x numNodes = 21 values; it holds 18'
    T, 1, with(train, 5, ThetaPrime(1:20)), 'parameter', 'Argument 5 (ThetaPrime) must hold at least dim x numNodes = 21 values; it holds 20'
    P, 1, with(predict, 1, as_data([X; X], build)), 'parameter', 'Argument 3 (Theta) must hold at least dim x (numLeaves - 1) = 18 values'
    P, 1, with(with(predict, 1, as_data([X; X], build)), 3, [Theta; Theta]), 'parameter', 'Argument 4 (W) must hold at least dim x numNodes = 42 values'
    T, 1, with(train, 6, 'a'), 'setting', 'Argument 6 (lW) must be a real numeric scalar'
    T, 1, with(train, 7, []), 'setting', 'Argument 7 (lTheta) must be a real numeric scalar'
    T, 1, with(train, 9, 1i), 'setting', 'Argument 9 (Sigma) must be a real numeric scalar'
    T, 1, with(train, 10, {100}), 'setting', 'Argument 10 (MaxIter) must be a real numeric scalar'
    P, 1, with(predict, 6, 'x'), 'setting', 'Argument 6 (Sigma) must be a real numeric scalar'
    P, 1, with(predict, 6, zeros(1, 0)), 'setting', 'Argument 6 (Sigma) must be a real numeric scalar'
    T, 1, with(train, 10, 5), 'setting', 'Argument 10 (MaxIter) must be 0 or at least 10 when the depth is above 0.'
    T, 1, with(train, 10, 9.99), 'setting', 'Argument 10 (MaxIter) must be 0 or at least 10'
    T, 1, with(train, 10, NaN), 'setting', 'Argument 10 (MaxIter) must be a number in the 32-bit integer range'
    T, 1, with(train, 10, 2^31), 'setting', 'Argument 10 (MaxIter) must be a number in the 32-bit integer range'
    T, 1, with(train, 10, -Inf), 'setting', 'Argument 10 (MaxIter) must be a number in the 32-bit integer range'
  };
  cases(end + 1, :) = [{T, 1, with(train, 1, 'text')}, textCase];
  % Regularisers must be positive once rounded to single (1e-50 rounds to 0).
  regularisers = {6, 'lW'; 7, 'lTheta'; 8, 'lThetaPrime'};
  for r = 1:rows(regularisers)
    for value = {0, -0.5, NaN, -Inf, 1e-50}
      cases(end + 1, :) = {T, 1, with(train, regularisers{r, 1}, value{1}), 'setting', ...
                           sprintf('Argument %d (%s) must be a positive number', regularisers{r, :})};
    end
  end
  if strcmp(build, 'sparse')
    % 2^31 rows do not fit the 32-bit feature indices of a point.
    huge = sparse(2^31, 20);
    cases(end + 1, :) = {T, 1, with(train, 1, huge), 'tooLarge', 'Argument 1 (data) has 2147483648 rows; at most 2147483647 are supported'};
    cases(end + 1, :) = {P, 1, with(predict, 1, huge), 'tooLarge', 'Argument 1 (data) has 2147483648 rows'};
  else
    cases(end + 1, :) = {T, 1, with(train, 1, threeDimensional), 'data', 'Argument 1 (data) must be a two-dimensional matrix (dim x numPoints), not an array of 3 dimensions'};
  end
  cases(end + 1, :) = {P, 1, with(predict, 1, threeDimensional), 'data', 'Argument 1 (data)'};

  problems = {};
  for c = 1:rows(cases)
    [fname, nout, args, what, text] = cases{c, :};
    problem = rejection_problem(nout, fname, args, ['WYRL:' fname ':' what], text);
    if ~isempty(problem)
      problems{end + 1} = sprintf('case %d (%s, %s): %s', c, fname, what, problem);
    end
  end

  % The kind check's message is the whole message (the host may put the
  % function's name before it).
  for fname = {T, P}
    try
      feval(fname{1}, otherKind);
      problems{end + 1} = [fname{1} ': no error for data of the other kind'];
    catch err
      if ~any(strcmp(err.message, {kindMessage, [fname{1} ': ' kindMessage]}))
        problems{end + 1} = sprintf('%s: kind message "%s"', fname{1}, err.message);
      end
    end
  end

  % A valid call still works after all these errors.
  [~, Theta1] = mexWYRLTrain(train{:});
  check(isequal(size(Theta1), [3 3]), 'a valid call fails after the rejections');
  check(isempty(problems), '%d of %d rejections wrong:\n%s', numel(problems), rows(cases), strjoin(problems, "\n"));
end

function args = with(args, k, value)
  args{k} = value;
end

% '' when the call raises the error id with text in its message and
% assigns no result; otherwise what went wrong.
function problem = rejection_problem(nout, fname, args, id, text)
  out = repmat({'unset'}, 1, nout);
  try
    if nout == 0
      feval(fname, args{:});
    else
      [out{:}] = feval(fname, args{:});
    end
    problem = 'no error';
    return;
  catch err
  end
  problem = '';
  if ~strcmp(err.identifier, id)
    problem = sprintf('identifier "%s", expected "%s" (%s)', err.identifier, id, err.message);
  elseif isempty(strfind(err.message, text))
    problem = sprintf('message "%s" lacks "%s"', err.message, text);
  elseif ~all(strcmp(out, 'unset'))
    problem = 'a result was assigned';
  end
end
