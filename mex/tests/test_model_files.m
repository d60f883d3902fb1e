function test_model_files(build, trainer, predictor)
  % A model that WYRLTrain writes from a file of the sparse text format is
  % scored by the plug-in of either build ('dense' or 'sparse') as
  % WYRLPredict scores that file: the same predicted labels and number of
  % correct points, and the same scores, in the sparse build to the printed
  % digits (the same sparse points and kernels), in the dense build to
  % rounding (dense rows add in another order).
  expect_build(build);
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() remove_folder(folder));

  rand('state', 21);
  S = (2 * rand(30, 600) - 1) .* (rand(30, 600) > 0.7);
  S(30, 1) = 0.5;  % the largest index is 30
  labels = single(2 * (S(1, :) - S(2, :) + S(3, :) .* S(4, :) > 0) - 1);
  file = fullfile(folder, 'points.svm');
  write_sparse_file(file, S, labels);
  run_program(folder, sprintf('"%s" -D 2 -lW 0.01 -lT 0.01 -lP 0.01 -S 1 -I 500 points.svm m', trainer));
  run_program(folder, sprintf('"%s" m points.svm', predictor));

  [Theta, W, ThetaPrime, Sigma] = read_model(fullfile(folder, 'm.model1'));
  check(rows(W) == 31, 'the model has dim %d, not the largest index plus the constant', rows(W));
  X = [S; ones(1, columns(S))];
  [correct, ~, scores] = mexWYRLPredict(as_data(X, build), labels, Theta, W, ThetaPrime, Sigma);

  fid = fopen(fullfile(folder, 'm.output1'), 'r');
  printed = textscan(fid, '%s %d');
  fclose(fid);
  [text, predicted] = printed{:};
  check(numel(text) == columns(S), '%d output lines for %d points', numel(text), columns(S));
  check(isequal(predicted(:)', int32(2 * (scores(:)' > 0) - 1)), 'predicted labels differ');
  check(correct == sum(predicted(:)' == labels), 'correct count %d, WYRLPredict %d', correct, sum(predicted(:)' == labels));
  check(double(correct) / columns(S) > 0.8, 'accuracy %.3f: the classes are not learnt', double(correct) / columns(S));
  fromFile = str2double(text);
  if strcmp(build, 'sparse')
    mine = arrayfun(@(s) sprintf('%f', s), scores, 'UniformOutput', false);
    differing = find(~strcmp(mine(:), text(:)));
    check(isempty(differing), '%d scores print otherwise than WYRLPredict, the first %s against %s', numel(differing), mine{differing(1:min(1, end))}, text{differing(1:min(1, end))});
  else
    gap = max(abs(double(scores(:)) - fromFile(:)));
    check(gap <= 1e-5 * max(1, max(abs(fromFile))), 'scores differ from WYRLPredict by %g', gap);
  end
end

function run_program(folder, command)
  [status, text] = system(sprintf('cd "%s" && %s', folder, command));
  check(status == 0, '%s failed (%d): %s', command, status, text);
end

function remove_folder(folder)
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end
