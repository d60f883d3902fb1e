function [Theta, W, ThetaPrime] = start_model(dim, depth, seed)
  % Starting parameters in [-1, 1] for a tree of the given depth, drawn from
  % Octave's generator with the given seed.
  rand('state', seed);
  numLeaves = 2 ^ depth;
  numNodes = 2 * numLeaves - 1;
  Theta = single(2 * rand(dim, numLeaves - 1) - 1);
  W = single(2 * rand(dim, numNodes) - 1);
  ThetaPrime = single(2 * rand(dim, numNodes) - 1);
end
