function [X, y] = moons(name)
  % A bundled example file (header "numPoints numFeatures", then lines
  % "label features..."), with the constant feature 1 appended to every point
  % as the console trainer does: X is (numFeatures + 1) x numPoints single,
  % y is 1 x numPoints single.
  root = fileparts(fileparts(fileparts(fileparts(mfilename('fullpath')))));
  file = fullfile(root, 'examples', name);
  fid = fopen(file, 'r');
  if fid < 0
    error('test:moons', 'cannot open %s', file);
  end
  header = fscanf(fid, '%d', 2);
  M = fscanf(fid, '%f', [header(2) + 1, header(1)]);
  fclose(fid);
  y = single(M(1, :));
  X = single([M(2:end, :); ones(1, header(1))]);
end
