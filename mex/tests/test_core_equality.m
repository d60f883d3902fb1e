function test_core_equality(build, reference)
  % The matrices that mexWYRLTrain returns equal, bit for bit, those that
  % the core's WYRLTrain returns when called from C++ on the same inputs
  % (the program reference, built with the same point type as the plug-in);
  % in the sparse build also when the core reads the points from a file of
  % the sparse text format.
  % The settings reach the program as the plug-in must read them: the
  % regularisers and Sigma rounded to single, MaxIter truncated to an
  % integer. The reference runs on one thread, so that the tests run with
  % OMP_NUM_THREADS set also show that the plug-in's result does not depend
  % on its number of threads.
  expect_build(build);
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() remove_folder(folder));

  [X, y] = moons('moons.train');
  rand('state', 11);
  R = round(3 * rand(7, 60)) .* (rand(7, 60) > 0.4) .* sign(rand(7, 60) - 0.5) / 3;
  R(:, 5) = 0;  % a point without stored entries
  labels = single(sign(rand(1, 60) - 0.5));
  % Enough points for a batch of the depth 4 tree to be shared among seven
  % threads.
  L = 4 * rand(24, 14000) - 2;
  Llabels = single(2 * (sin(2 * L(1, :)) + L(2, :) .^ 2 > 1) - 1);
  % name, data, labels, depth, lW, lTheta, lThetaPrime, Sigma, MaxIter
  cases = {'example data, depth 2', X, y, 2, 0.01, 0.01, 0.01, 1, 300
           'random data, depth 3', R, labels, 3, 0.0123456789, single(0.02), 0.005, int32(2), 100.9
           'one leaf', R, labels, 0, 0.1, 0.1, 0.1, 0.5, 7
           'one point', R(:, 1), labels(1), 1, 0.05, 0.05, 0.05, 1, 20
           'large data, depth 4', L, Llabels, 4, 0.01, 0.01, 0.01, 1, 150};
  for c = 1:rows(cases)
    [name, D, lab, depth, lW, lTheta, lThetaPrime, Sigma, MaxIter] = cases{c, :};
    data = as_data(D, build);
    [Theta0, W0, ThetaPrime0] = start_model(rows(D), depth, c);
    [W, Theta, ThetaPrime] = mexWYRLTrain(data, lab, Theta0, W0, ThetaPrime0, lW, lTheta, lThetaPrime, Sigma, MaxIter);

    inputs = fullfile(folder, sprintf('inputs%d', c));
    write_inputs(inputs, data, lab, Theta0, W0, ThetaPrime0, [lW lTheta lThetaPrime double(Sigma)], fix(MaxIter));
    expect_core_bits(name, reference, inputs, '', {W, Theta, ThetaPrime}, {W0, Theta0, ThetaPrime0});
  end

  if strcmp(build, 'sparse')
    % A file of the sparse text format, read by the core's reader as the
    % console programs read it (the constant feature 1 appended as the last
    % index), trains the same bits as the plug-in given the file's points
    % with the constant feature as their last row.
    rand('state', 12);
    S = (4 * rand(40, 2500) - 2) .* (rand(40, 2500) > 0.8);
    S(:, 7) = 0;  % a point without entries
    lab = single(2 * (S(1, :) + S(2, :) .^ 2 + sum(S(3:6, :)) > 0.3) - 1);
    data = sparse([S; ones(1, columns(S))]);
    [Theta0, W0, ThetaPrime0] = start_model(rows(data), 3, 8);
    [W, Theta, ThetaPrime] = mexWYRLTrain(data, lab, Theta0, W0, ThetaPrime0, 0.01, 0.01, 0.01, 1, 200);
    inputs = fullfile(folder, 'inputs_file');
    file = fullfile(folder, 'points.svm');
    write_inputs(inputs, data, lab, Theta0, W0, ThetaPrime0, [0.01 0.01 0.01 1], 200);
    write_sparse_file(file, S, lab);
    expect_core_bits('sparse text file', reference, inputs, file, {W, Theta, ThetaPrime}, {W0, Theta0, ThetaPrime0});
  end
end

% Runs the reference program on one thread on the inputs (and the sparse
% text file, unless empty) and checks that the plug-in's trained matrices
% are its bits, and not the starting ones.
function expect_core_bits(name, reference, inputs, file, trained, start)
  outputs = [inputs '.out'];
  command = sprintf('OMP_NUM_THREADS=1 "%s" "%s" "%s"', reference, inputs, outputs);
  if ~isempty(file)
    command = sprintf('%s "%s"', command, file);
  end
  [status, text] = system(command);
  check(status == 0, '%s: the reference program failed (%d): %s', name, status, text);
  fid = fopen(outputs, 'r');
  expected = fread(fid, Inf, 'uint32=>uint32');
  fclose(fid);
  [W, Theta, ThetaPrime] = trained{:};
  [W0, Theta0, ThetaPrime0] = start{:};
  actual = [bits(W); bits(Theta); bits(ThetaPrime)];
  check(numel(actual) == numel(expected), '%s: %d values, the core gives %d', name, numel(actual), numel(expected));
  check(~isequal(actual, [bits(W0); bits(Theta0); bits(ThetaPrime0)]), '%s: training changed nothing', name);
  differing = find(actual ~= expected);
  check(isempty(differing), '%s: %d of %d values differ from the core, the first at %d', name, numel(differing), numel(actual), differing(1:min(1, end)));
end

% The inputs in the reference program's format (little-endian).
function write_inputs(file, data, labels, Theta, W, ThetaPrime, settings, MaxIter)
  fid = fopen(file, 'w', 'ieee-le');
  fwrite(fid, int32([rows(data), columns(data), columns(Theta) + 1, MaxIter]), 'int32');
  fwrite(fid, single(settings), 'single');
  if issparse(data)
    [r, ~, v] = find(data);
    starts = [0; cumsum(full(sum(spones(data), 1)))'];
    fwrite(fid, int64(numel(v)), 'int64');
    fwrite(fid, int64(starts), 'int64');
    fwrite(fid, int64(r - 1), 'int64');
    fwrite(fid, double(v), 'double');
  else
    fwrite(fid, data, 'single');
  end
  fwrite(fid, labels, 'single');
  fwrite(fid, Theta, 'single');
  fwrite(fid, W, 'single');
  fwrite(fid, ThetaPrime, 'single');
  fclose(fid);
end

function remove_folder(folder)
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
