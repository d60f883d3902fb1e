function [Theta, W, ThetaPrime, Sigma] = read_model(file)
  % A model file as WYRLTrain writes it: "dim numLeaves", then "lW
  % lThetaPrime lTheta Sigma", then one line per row of W, ThetaPrime and
  % Theta. The matrices come back as the plug-ins take them: single, one
  % column per node.
  fid = fopen(file, 'r');
  if fid < 0
    error('test:model', 'cannot open %s', file);
  end
  header = sscanf(fgetl(fid), '%d');
  scalars = sscanf(fgetl(fid), '%f');
  dim = header(1);
  numLeaves = header(2);
  numNodes = 2 * numLeaves - 1;
  values = fscanf(fid, '%f', [dim, 2 * numNodes + numLeaves - 1]);
  fclose(fid);
  W = single(values(:, 1:numNodes));
  ThetaPrime = single(values(:, numNodes + 1:2 * numNodes));
  Theta = single(values(:, 2 * numNodes + 1:end));
  Sigma = single(scalars(4));
end
